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
// thread, the thread is asked to stop or `wake()` holds (tested every 100 ms).
template <class Wake>
void sleep_until_stopped(EqFctQuorin* cam, double seconds, Wake wake) {
  const std::int64_t end = varox::clock::steady_us() + static_cast<std::int64_t>(seconds * 1e6);
  while (!cam->camera_thread_stop.load() && !wake()) {
    const std::int64_t left = end - varox::clock::steady_us();
    if (left <= 0) return;
    // Short slices close the window between the tests and the sleep, in
    // which a stop signal would be missed.
    if (!varox::clock::sleep_us(std::min<std::int64_t>(left, 100000))) return;
  }
}

// A run of failed readouts. A failed readout is no image: the thread pauses
// before the next attempt (10 ms, doubling up to 1 s) instead of spinning,
// the first failures of a run are printed as they come and later ones only
// as a summary at 16, 32, 64, ... failures, and one line tells when images
// come again. A camera that answers "not initialised" or "no camera" twice
// in a row is lost: the location goes offline and the host's recovery
// brings it up again once it answers.
class FailureRun {
 public:
  // Lines of the readout itself are printed for the first failures only.
  bool quiet() const { return count_ >= kPrinted; }
  bool retrying() const { return count_ > 0; }

  // After a failed readout; true when the camera is lost.
  bool failed(EqFctQuorin* cam) {
    ++count_;
    const int code = cam->sdk_ret.load();
    gone_ = camera_gone(code) ? gone_ + 1 : 0;
    if (count_ >= 16 && (count_ & (count_ - 1)) == 0)
      cam->say("readout failing: %u failed attempts in a row, last code %d", count_, code);
    if (gone_ < 2) return false;
    cam->say("camera lost (code %d): acquisition waits until the camera is brought up again", code);
    *this = FailureRun{};
    return true;
  }

  void succeeded(EqFctQuorin* cam) {
    if (count_ > kPrinted) cam->say("readout works again after %u failed attempts", count_);
    *this = FailureRun{};
  }

  // Pause before the next attempt, in seconds (0 without failures).
  double pause() const {
    if (count_ == 0) return 0.0;
    return std::min(1.0, 0.01 * static_cast<double>(1u << std::min(count_ - 1, 7u)));
  }

 private:
  static bool camera_gone(int code) { return code == QCAM_NOT_INITIALIZED || code == QCAM_NOCAMERA; }
  static constexpr unsigned kPrinted = 3;
  unsigned count_ = 0;
  int gone_ = 0;
};

// The location gives a lost camera up: offline and not up, so the update
// thread's recovery brings it up again; the acquisition switch is kept.
void give_up_camera(EqFctQuorin* cam) {
  cam->set_camera_status("Camera lost");
  cam->error_code_.set_value(cam->sdk_ret.load());
  cam->g_sts.online(false);
  cam->camera_up = false;
}

// One image in the modes the thread acquires in. False when there was none.
// The frame counter numbers the image being taken; after a failed readout
// the next attempt takes the same number, so only images are counted.
bool take_image(EqFctQuorin* cam, FailureRun& failures) {
  int frame = cam->frame_counter_.value();
  if (!failures.retrying()) {
    frame = static_cast<int>(static_cast<unsigned>(frame) + 1u);
    if (frame == 0) frame = 1;
  }
  cam->frame_counter_.set_value(frame);
  quorin_quiet_lines = failures.quiet();
  const bool failed = cam->camera_save_data(nullptr);
  if (failed) cam->say("BAD STATUS from camera_save_data()");
  return !failed;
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

// What the acquisition thread carries from one cycle to the next.
struct ThreadState {
  // A client's request still pending when the thread starts is new to it.
  explicit ThreadState(EqFctQuorin* cam)
      : mode_request_seen(cam->acq_mode_.changed.load() ? cam->acq_mode_.value() : cam->acq_mode_.new_val.load()) {}
  int started = 0;  // 1 once an image was taken since the last idle cycle
  FailureRun failures;
  bool lost = false;  // the camera was given up as lost and is not up again yet
  // The mode request as of this thread's last settings cycle: a different
  // one is new, also when it came before a wait for it began.
  int mode_request_seen;
};

// The server's other threads handle SIGIO, SIGINT and SIGTERM; this one
// takes SIGABRT, which cuts its sleeps and waits short.
void set_thread_signals() {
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
}

// One readout and the settings cycle after it. True when it gave an image.
bool readout_cycle(EqFctQuorin* cam, ThreadState& st) {
  const bool image = take_image(cam, st.failures);
  quorin_quiet_lines = false;
  if (image) {
    st.started = 1;
    ++cam->images_taken;
    st.failures.succeeded(cam);
  } else if (st.failures.failed(cam)) {
    give_up_camera(cam);
    st.lost = true;
    st.started = 0;
  }
  timeval start1{}, end1{};
  varox::clock::gettimeofday(&start1);
  quorin_quiet_lines = st.failures.quiet();
  st.mode_request_seen = cam->acq_mode_.new_val.load();
  cam->camera_update_settings();
  quorin_quiet_lines = false;
  varox::clock::gettimeofday(&end1);
  bcam_base::fill_timing_spectrum(&cam->update_settings_, ms_between(start1, end1));
  // Only an image counts as one: the update thread sees a failing readout
  // as images that do not come.
  if (image) {
    cam->updates_since_image = 0;
    cam->set_error(0);
  }
  return image;
}

// Modes the thread takes no images in: it waits, and a stop, the acquisition
// switched off or a new mode request wakes it; the request is then applied
// here, as the readout modes apply theirs.
void wait_in_imageless_mode(EqFctQuorin* cam, int acq_mode, ThreadState& st) {
  auto new_request = [&] { return cam->acq_mode_.new_val.load() != st.mode_request_seen; };
  sleep_until_stopped(cam, 20000.0,
                      [&] { return cam->start_.value() == 0 || cam->acq_mode_.value() != acq_mode || new_request(); });
  cam->say("unsupported acq_mode");
  if (new_request()) {
    st.mode_request_seen = cam->acq_mode_.new_val.load();
    cam->camera_update_settings();
  }
}

// One cycle while acquiring, timed into IMGRATE and the image rate. After a
// failed readout the rate is 0 and the thread pauses before the next one.
void acquiring_cycle(EqFctQuorin* cam, int acq_mode, ThreadState& st) {
  timeval start{}, end{};
  varox::clock::gettimeofday(&start);
  bool pause = false;
  if (acq_mode == CAM_AMODE_SINGLE || acq_mode == CAM_AMODE_ACCUM || acq_mode == CAM_AMODE_TABORT)
    pause = !readout_cycle(cam, st);
  else
    wait_in_imageless_mode(cam, acq_mode, st);
  varox::clock::gettimeofday(&end);
  const double diff = ms_between(start, end);
  bcam_base::fill_timing_spectrum(&cam->image_rate_, diff);
  if (diff > 0) cam->image_rate_hz_.set_value(pause ? 0.0f : static_cast<float>(1000.0 / diff));
  if (pause) sleep_until_stopped(cam, st.failures.pause(), [] { return false; });
}

// One cycle while not acquiring: the camera stopped once after a run, then
// 10 ms steps.
void idle_cycle(EqFctQuorin* cam, int dbg, ThreadState& st) {
  if (st.started == 1) cam->camera_stop_acquisition();
  cam->image_rate_hz_.set_value(0.0f);
  if (dbg > 2) cam->say("No start or external not ready");
  cam->frame_counter_.set_value(0);
  cam->lost_frames_run_ended();
  st.started = 0;
  varox::clock::sleep_ms(10);
}

void* quorin_camera_thread(void* prm) {
  if (prm == nullptr) {
    varox::printftostderr("thread()", "Cannot work while no bcam set");
    return reinterpret_cast<void*>(~std::uintptr_t{0});
  }
  auto* cam = static_cast<EqFctQuorin*>(prm);
  set_thread_signals();
  cam->say("Camera THREAD started");
  pthread_setname_np(pthread_self(), "quorin_thread");

  ThreadState st(cam);
  while (!cam->camera_thread_stop.load()) {
    const int acq_mode = cam->acq_mode_.value();
    const int srt = cam->start_.value();
    const int my_group = cam->camera_group.value();
    const int dbg = cam->debug_level.value();
    bool can_go = true;
    if (my_group != 0 && st.started == 0 && srt != 0) can_go = claim_group(cam, my_group);
    const int ext_ready = cam->camera_is_external_ready();
    // A camera given up as lost is left alone until it is up again.
    if (st.lost && cam->camera_up.load()) st.lost = false;

    if (ext_ready != 0 && srt != 0 && can_go && !st.lost)
      acquiring_cycle(cam, acq_mode, st);
    else
      idle_cycle(cam, dbg, st);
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
