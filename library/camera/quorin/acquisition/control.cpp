// Starting, stopping and querying an acquisition.
#include <atomic>

#include "eq_quorin.h"
#include "varox/clock.h"

namespace {

// Starts, stops and polls the camera through SDK calls, each result kept in sdk_ret for the
// message that follows a failure. The bool methods return true on failure, so callers test for
// true to bail out. Start also times the SDK call against a maximum shared by all camera objects.
double ms_between(const timeval& a, const timeval& b) {
  return static_cast<double>((static_cast<long long>(b.tv_sec) * 1000000 + b.tv_usec) -
                             (static_cast<long long>(a.tv_sec) * 1000000 + a.tv_usec)) /
         1000.0;
}

// Longest StartAcquisition() seen so far, in ms; only new maxima are reported.
std::atomic<double> start_diff_old{0.0};

}  // namespace

bool EqFctQuorin::camera_start_acquisition() {
  timeval start{}, end{};
  varox::clock::gettimeofday(&start);
  // A failed clamp does not stop the start; it is reported once per episode.
  if (has_set_function(AC_SETFUNCTION_BASELINECLAMP))
    say_episode(baseline_clamp_episode, SetBaselineClamp(0), "start_acquisition()", "SetBaselineClamp(0)");
  if ((sdk_ret = (int)StartAcquisition()) != QCAM_SUCCESS) {
    say_with_status("start_acquisition(): Failed to start acquisition Error: ");
    return true;
  }
  varox::clock::gettimeofday(&end);
  double diff = ms_between(start, end);
  double old = start_diff_old.load();
  while (diff > old && !start_diff_old.compare_exchange_weak(old, diff)) {
  }
  if (diff > old) say("StartAcquisition() in %f ms", diff);
  return false;
}

bool EqFctQuorin::camera_stop_acquisition() {
  // Comes first so that a thread blocked in WaitForAcquisition() is released before the abort.
  if ((sdk_ret = (int)CancelWait()) != QCAM_SUCCESS) {
    say_with_status("stop_acquisition(): Failed to cancel wait Error: ");
    return true;
  }
  int r = (sdk_ret = (int)AbortAcquisition());
  // QCAM_IDLE means nothing was running, which counts as stopped.
  if (r != QCAM_SUCCESS && r != QCAM_IDLE) {
    say_with_status("stop_acquisition(): Failed to stop acquisition Error: ");
    return true;
  }
  if ((sdk_ret = (int)PrepareAcquisition()) != QCAM_SUCCESS) {
    say_with_status("stop_acquisition(): Failed to prepare acquisition Error: ");
    return true;
  }
  int sts = 0;
  // A failed query or non-idle state here is only printed; the stop still succeeds.
  if (!camera_status(&sts) && sts != QCAM_IDLE) say("stop_acquisition(): current status: %d", sts);
  return false;
}

bool EqFctQuorin::camera_status(int* sts) {
  int local = 0;
  int* where = sts != nullptr ? sts : &local;
  // A release store: readers of sdk_ret acquire it, and a query made for
  // every image waits for no fence.
  const int ret = (int)GetStatus(where);
  sdk_ret.store(ret, std::memory_order_release);
  if (ret != QCAM_SUCCESS) {
    say_with_status("camera_status(): Failed to get camera status Error: ");
    return true;
  }
  return false;
}

bool EqFctQuorin::camera_is_image_ready(bool mode) {
  int sts = 0;
  int r = (sdk_ret = (int)(mode ? WaitForAcquisition() : GetStatus(&sts)));
  if (r != QCAM_SUCCESS) {
    say_with_status("is_image_ready(): Failed to get camera status Error: ");
    return true;
  }
  return false;
}
