/*
 * Stops a camera's acquisition thread by asking once and then polling until it has gone or the
 * time is up.
 */
#include "camera_threads.h"

#include "varox/bcam_base.h"
#include "varox/clock.h"

namespace camserver {

bool end_acquisition_thread(bcam_base& cam, std::int64_t timeout_ms) {
  if (!cam.acquisition_thread_alive()) return true;
  cam.stop_camera_thread();
  const std::int64_t end = varox::clock::steady_us() + timeout_ms * 1000;
  // sleep_us() takes clock time, so the step is scaled: at a scale of 10 it is 10000 clock
  // microseconds.
  const std::int64_t step = static_cast<std::int64_t>(1000 * varox::clock::scale());  // 1 ms real
  while (cam.acquisition_thread_alive()) {
    // Tested only while the thread is still alive, so a thread that ends during the last sleep
    // still counts as ended.
    if (varox::clock::steady_us() >= end) return false;
    varox::clock::sleep_us(step);
  }
  return true;
}

}  // namespace camserver
