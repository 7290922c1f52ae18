// The acquisition thread of a camera location.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "eq_quorin.h"
#include "varox/clock.h"
#include "varox/server.h"

namespace {

// Orders a thread's exit (clearing thread_alive) against stop_camera_thread()
// signalling it, so that a signal never goes to a thread id that has ended.
std::mutex exit_mx;

double ms_between(const timeval& a, const timeval& b) {
  return static_cast<double>((static_cast<long long>(b.tv_sec) * 1000000 + b.tv_usec) -
                             (static_cast<long long>(a.tv_sec) * 1000000 + a.tv_usec)) /
         1000.0;
}

void install_abort_handler() {
  struct sigaction sa {};
  sa.sa_handler = bcam_base::writer_abrt_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGABRT, &sa, nullptr);
}

// Sleeps `seconds` on the process clock, or less when a signal reaches this
// thread or the thread is asked to stop.
void sleep_until_stopped(EqFctQuorin* cam, double seconds) {
  const std::int64_t end = varox::clock::steady_us() + static_cast<std::int64_t>(seconds * 1e6);
  while (!cam->camera_thread_stop.load()) {
    const std::int64_t left = end - varox::clock::steady_us();
    if (left <= 0) return;
    // Slices of one second close the window between the stop flag test and
    // the sleep, in which a stop signal would be missed.
    if (!varox::clock::sleep_us(std::min<std::int64_t>(left, 1000000))) return;
  }
}

// Stops every other camera location of the same group (or of a negative
// group) that is acquiring. True when none had to be stopped.
bool claim_group(EqFctQuorin* cam, int my_group) {
  bool can_go = true;
  std::lock_guard<std::mutex> lk(bcam_base::img_loc_mx);
  for (int i = 0;; ++i) {
    EqFct* loc = eq_acq(&i, nullptr);
    if (loc == nullptr) break;
    auto* other = dynamic_cast<bcam_base*>(loc);
    if (other != nullptr && other != cam) {
      const int group = other->camera_group.value();
      if ((group == my_group || group < 0) && other->start_.value() != 0) {
        other->start_.set_value(0);
        can_go = false;
      }
    }
    eq_rel(i);
  }
  return can_go;
}

void* quorin_camera_thread(void* prm) {
  if (prm == nullptr) {
    varox::printftostderr("thread()", "Cannot work while no bcam set");
    return reinterpret_cast<void*>(~std::uintptr_t{0});
  }
  auto* cam = static_cast<EqFctQuorin*>(prm);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGIO);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  install_abort_handler();

  cam->say("Camera THREAD started");
  pthread_setname_np(pthread_self(), "quorin_thread");
  int started = 0;

  while (!cam->camera_thread_stop.load()) {
    const int acq_mode = cam->acq_mode_.value();
    const int srt = cam->start_.value();
    const int my_group = cam->camera_group.value();
    const int dbg = cam->debug_level.value();
    bool can_go = true;
    if (my_group != 0 && started == 0 && srt != 0) can_go = claim_group(cam, my_group);
    const int ext_ready = cam->camera_is_external_ready();

    if (ext_ready != 0 && srt != 0 && can_go) {
      timeval start{}, end{};
      varox::clock::gettimeofday(&start);
      if (acq_mode == CAM_AMODE_SINGLE || acq_mode == CAM_AMODE_ACCUM || acq_mode == CAM_AMODE_TABORT) {
        int frame = static_cast<int>(static_cast<unsigned>(cam->frame_counter_.value()) + 1u);
        if (frame == 0) frame = 1;
        cam->frame_counter_.set_value(frame);
        if (cam->camera_save_data(nullptr))
          cam->say("BAD STATUS from camera_save_data()");
        else
          started = 1;
        timeval start1{}, end1{};
        varox::clock::gettimeofday(&start1);
        cam->camera_update_settings();
        varox::clock::gettimeofday(&end1);
        bcam_base::fill_timing_spectrum(&cam->update_settings_, ms_between(start1, end1));
        cam->updates_since_image = 0;
        cam->set_error(0);
      } else {
        sleep_until_stopped(cam, 20000.0);
        cam->say("unsupported acq_mode");
      }
      varox::clock::gettimeofday(&end);
      const double diff = ms_between(start, end);
      bcam_base::fill_timing_spectrum(&cam->image_rate_, diff);
      if (diff > 0) cam->image_rate_hz_.set_value(static_cast<float>(1000.0 / diff));
    } else {
      if (started == 1) cam->camera_stop_acquisition();
      cam->image_rate_hz_.set_value(0.0f);
      if (dbg > 2) cam->say("No start or external not ready");
      cam->frame_counter_.set_value(0);
      started = 0;
      varox::clock::sleep_ms(10);
    }
  }

  cam->say("Camera  THREAD finished");
  ShutDown();
  std::lock_guard<std::mutex> lk(exit_mx);
  cam->thread_alive = false;
  return nullptr;
}

}  // namespace

bool EqFctQuorin::camera_start_thread() {
  if (camera_thread_id.load() != 0) {
    // The thread is detached: its id may be stale, so liveness is the flag
    // the thread keeps while it runs, never a signal to the id.
    if (thread_alive.load()) return false;
    say("start_thread(): My thread seems to be DEAD err: %d", ESRCH);
    camera_thread_id = 0;
    return camera_start_thread();
  }

  // The thread installs the handler too; installing it first means a stop
  // signal sent right after the start can never take the default action.
  install_abort_handler();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  camera_thread_stop = false;
  thread_alive = true;
  pthread_t id{};
  const int rc = pthread_create(&id, &attr, quorin_camera_thread, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread_alive = false;
    say("start_thread(): Failed to start camera thread");
    char buf[128];
    std::fprintf(stderr, "pthread_create: %s\n", strerror_r(rc, buf, sizeof buf));
    camera_thread_id = 0;
    return true;
  }
  camera_thread_id = id;
  return false;
}

bool EqFctQuorin::stop_camera_thread() {
  const pthread_t id = camera_thread_id.load();
  if (id != 0) {
    camera_thread_stop = true;
    std::lock_guard<std::mutex> lk(exit_mx);
    if (thread_alive.load() && pthread_kill(id, SIGABRT) != 0) say("Failed to kill camera_thread");
  }
  return false;
}
