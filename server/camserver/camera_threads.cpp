#include "camera_threads.h"

#include "eq_quorin.h"
#include "varox/clock.h"

namespace camserver {

// The server does not link the camera library, so the type information of
// EqFctQuorin is not at hand for the sanitizer's dynamic type check.
__attribute__((no_sanitize("vptr"))) bool end_acquisition_thread(bcam_base& cam, std::int64_t timeout_ms) {
  // Function code 801 locations are EqFctQuorin objects (the only factory of
  // that code); their thread keeps `thread_alive` set while it runs and
  // touches the object no more once it has cleared it.
  if (cam.fct_code() != 801) return cam.camera_thread_id.load() == 0;
  auto& q = static_cast<EqFctQuorin&>(cam);
  if (!q.thread_alive.load()) return true;
  q.stop_camera_thread();
  const std::int64_t end = varox::clock::steady_us() + timeout_ms * 1000;
  const std::int64_t step = static_cast<std::int64_t>(1000 * varox::clock::scale());  // 1 ms real
  while (q.thread_alive.load()) {
    if (varox::clock::steady_us() >= end) return false;
    varox::clock::sleep_us(step);
  }
  return true;
}

}  // namespace camserver
