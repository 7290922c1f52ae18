// The settings update cycle: pending property writes become SDK calls.
#include <sys/time.h>

#include <cstdint>
#include <mutex>

#include "core/steps.h"
#include "eq_quorin.h"
#include "varox/clock.h"

namespace {

std::int64_t micros(const timeval& tv) {
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

// Both the acquisition thread and the update thread run the cycle; the mutex
// keeps them from running setters at the same time.
int EqFctQuorin::camera_update_settings() {
  std::lock_guard<std::mutex> lock(settings_mx);

  timeval start{};
  varox::clock::gettimeofday(&start);

  const int failures = quorin::run_steps(*this, quorin::kSettingsCycle);

  // The external trigger option is held at 0 while the trigger is internal;
  // otherwise a request for it simply becomes its value.
  if (trigger_mode_.value() == 0) {
    ext_trigger_option_.set_value(0);
    withdraw(ext_trigger_option_);
  } else if (pending(ext_trigger_option_)) {
    ext_trigger_option_.set_value(ext_trigger_option_.new_val.load());
    withdraw(ext_trigger_option_);
  }

  timeval end{};
  varox::clock::gettimeofday(&end);
  fill_timing_spectrum(&update_settings_, static_cast<double>(micros(end) - micros(start)) / 1000.0);
  return failures;
}
