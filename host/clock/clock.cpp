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
//
// Readings take no lock. Changes are written between two bumps of a sequence
// count (odd while one is under way; serialised by `mx`), and a reading that
// saw the count change is taken again. The count stays 0 while the clock is
// the real clock (scale 1, never moved off it): a reading is then the system
// call and the two loads of the count alone.
// A reading must not use the old origins with a time read after a change
// took its time (a later reading with the new origins could then be smaller):
// the writer makes the odd count visible before it reads the time, the reader
// reads the time before it looks at the count again.
struct State {
  std::mutex mx;
  std::atomic<std::uint32_t> seq{0};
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
    if (s != 1.0) seq = 2;
  }
};

State& state() {
  static State st;
  return st;
}

constexpr auto rlx = std::memory_order_relaxed;
// What a reading loads of a change is loaded with acquire and stored with
// release: a reading that sees any of a change also sees the odd count
// stored before it, and is taken again (no fences, which the thread
// sanitizer cannot follow).
constexpr auto acq = std::memory_order_acquire;
constexpr auto rel = std::memory_order_release;

// The sequence count loaded again only once `v` is known: the load's address
// depends on v (plus a zero the compiler cannot see through), so the
// processor cannot take it before the time v was made from was read. Memory
// ordering does not order a read of the time stamp counter, and a
// serialising instruction would cost a quarter of a reading.
std::uint32_t seq_after(const State& st, std::int64_t v) {
  auto dep = static_cast<std::uintptr_t>(v);
  asm volatile("" : "+r"(dep));
  dep ^= static_cast<std::uintptr_t>(v);
  const auto* seq = reinterpret_cast<const std::atomic<std::uint32_t>*>(reinterpret_cast<const char*>(&st.seq) + dep);
  return seq->load(acq);
}

std::int64_t map(std::int64_t real, std::int64_t real0, std::int64_t clock0, double s) {
  return clock0 + static_cast<std::int64_t>(static_cast<double>(real - real0) * s);
}

// One reading of the clock (wall or monotonic) without a lock.
std::int64_t reading(State& st, std::int64_t (*real)(), const std::atomic<std::int64_t>& real0,
                     const std::atomic<std::int64_t>& clock0) {
  for (;;) {
    const std::uint32_t s0 = st.seq.load(std::memory_order_acquire);
    if (s0 & 1u) continue;  // a change is being written
    std::int64_t v;
    if (s0 == 0)
      v = real();
    else if (st.manual.load(acq))
      v = clock0.load(acq);
    else if (const double s = st.scale.load(acq); s == 1.0)
      v = clock0.load(acq) + (real() - real0.load(acq));
    else
      v = map(real(), real0.load(acq), clock0.load(acq), s);
    if (seq_after(st, v) == s0) return v;
  }
}

// A change of the origins, scale or mode: written between two bumps of the
// sequence count (lock held).
class Change {
 public:
  explicit Change(State& st) : st_(st) {
    // Visible before the time is read: an exchange (a full barrier), and
    // what orders a read of the time stamp counter after it.
    st_.seq.exchange(st_.seq.load(rlx) + 1);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_lfence();
#endif
  }
  ~Change() { st_.seq.store(st_.seq.load(rlx) + 1, rel); }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  State& st_;
};

// Moves the origins to now (lock held, within a Change), so that a change of
// scale or mode leaves the readings where they are.
void rebase(State& st) {
  if (st.manual.load(rlx)) return;
  const double s = st.scale.load(rlx);
  std::int64_t w = real_now_us(), m = real_steady_us();
  st.wall_clock0.store(map(w, st.wall_real0.load(rlx), st.wall_clock0.load(rlx), s), rel);
  st.wall_real0.store(w, rel);
  st.mono_clock0.store(map(m, st.mono_real0.load(rlx), st.mono_clock0.load(rlx), s), rel);
  st.mono_real0.store(m, rel);
}

std::int64_t wall_us() {
  State& st = state();
  return reading(st, real_now_us, st.wall_real0, st.wall_clock0);
}

}  // namespace

std::int64_t now_us() { return wall_us(); }

std::int64_t steady_us() {
  State& st = state();
  return reading(st, real_steady_us, st.mono_real0, st.mono_clock0);
}

void gettimeofday(timeval* tv) {
  std::int64_t us = wall_us();
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

double scale() { return state().scale; }

void set_scale(double s) {
  if (!(s > 0.0) || !std::isfinite(s)) return;
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  if (st.seq.load(rlx) == 0 && s == 1.0) return;
  Change c(st);
  rebase(st);
  st.scale.store(s, rel);
}

void set_manual(bool on) {
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  if (st.manual.load(rlx) == on) return;
  Change c(st);
  rebase(st);  // freezes the readings where they are
  st.manual.store(on, rel);
  if (!on) {
    // Runs on from the frozen readings.
    st.wall_real0.store(real_now_us(), rel);
    st.mono_real0.store(real_steady_us(), rel);
  }
}

bool manual() { return state().manual; }

void advance_us(std::int64_t us) {
  if (us <= 0) return;
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mx);
  if (!st.manual.load(rlx)) return;
  Change c(st);
  st.wall_clock0.store(st.wall_clock0.load(rlx) + us, rel);
  st.mono_clock0.store(st.mono_clock0.load(rlx) + us, rel);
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
