#include "varox/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace varox::clock {
namespace {

std::int64_t real_now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t real_steady_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Clock time = origin_clock + (real - origin_real) * scale, for both the wall
// and the monotonic reading. A scale change moves the origins so that readings
// stay continuous.
// In manual mode the readings are the stored clock values (both origins
// frozen) and move only by advance().
struct State {
  std::mutex mx;
  std::atomic<double> scale{1.0};
  std::atomic<bool> manual{false};
  std::atomic<std::int64_t> wall_real0{0}, wall_clock0{0};
  std::atomic<std::int64_t> mono_real0{0}, mono_clock0{0};

  State() {
    double s = 1.0;
    if (const char* env = std::getenv("VAROX_CLOCK_SCALE")) {
      char* end = nullptr;
      double v = std::strtod(env, &end);
      if (end != env && std::isfinite(v) && v > 0.0) s = v;
    }
    std::int64_t w = real_now_us(), m = real_steady_us();
    wall_real0 = w;
    wall_clock0 = w;
    mono_real0 = m;
    mono_clock0 = m;
    scale = s;
  }
};

State& state() {
  static State st;
  return st;
}

std::int64_t map(std::int64_t real, std::int64_t real0, std::int64_t clock0, double s) {
  return clock0 + static_cast<std::int64_t>(static_cast<double>(real - real0) * s);
}

// Moves the origins to now (lock held), so that a change of scale or mode
// leaves the readings where they are.
void rebase(State& st) {
  if (st.manual) return;
  std::int64_t w = real_now_us(), m = real_steady_us();
  st.wall_clock0 = map(w, st.wall_real0, st.wall_clock0, st.scale);
  st.wall_real0 = w;
  st.mono_clock0 = map(m, st.mono_real0, st.mono_clock0, st.scale);
  st.mono_real0 = m;
}

}  // namespace

std::int64_t now_us() {
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  if (st.manual) return st.wall_clock0;
  return map(real_now_us(), st.wall_real0, st.wall_clock0, st.scale);
}

std::int64_t steady_us() {
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  if (st.manual) return st.mono_clock0;
  return map(real_steady_us(), st.mono_real0, st.mono_clock0, st.scale);
}

void gettimeofday(timeval* tv) {
  std::int64_t us = now_us();
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

double scale() { return state().scale; }

void set_scale(double s) {
  if (!(s > 0.0) || !std::isfinite(s)) return;
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  rebase(st);
  st.scale = s;
}

void set_manual(bool on) {
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  if (st.manual == on) return;
  rebase(st);  // freezes the readings where they are
  st.manual = on;
  if (!on) {
    // Runs on from the frozen readings.
    st.wall_real0 = real_now_us();
    st.mono_real0 = real_steady_us();
  }
}

bool manual() { return state().manual; }

void advance_us(std::int64_t us) {
  if (us <= 0) return;
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  if (!st.manual) return;
  st.wall_clock0 = st.wall_clock0 + us;
  st.mono_clock0 = st.mono_clock0 + us;
}

std::chrono::microseconds to_real(std::int64_t clock_us) {
  if (clock_us <= 0) return std::chrono::microseconds(0);
  if (manual()) return std::chrono::microseconds(std::min<std::int64_t>(clock_us, 1000));
  return std::chrono::microseconds(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(clock_us) / scale())));
}

bool sleep_us(std::int64_t us) {
  if (manual()) {
    advance_us(us);
    return true;
  }
  auto real = to_real(us).count();
  if (real <= 0) return true;
  timespec req{static_cast<time_t>(real / 1000000), static_cast<long>((real % 1000000) * 1000)};
  // One nanosleep: a signal caught by this thread cuts the sleep short, which
  // is how a stop request reaches a sleeping acquisition thread.
  return ::nanosleep(&req, nullptr) == 0;
}

}  // namespace varox::clock
