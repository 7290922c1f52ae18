// The settings update cycle: pending property writes become SDK calls.
#include <sys/time.h>

#include <cstdint>
#include <iterator>
#include <mutex>

#include "core/steps.h"
#include "eq_quorin.h"
#include "varox/clock.h"

namespace {

using quorin::call;
using quorin::Step;
using quorin::When;

// In this order: later steps read what earlier ones settled (the fast external
// trigger follows the trigger mode, the accumulations follow the exposure, the
// crop mode follows the image geometry, the EM gain follows its mode).
constexpr Step kSteps[] = {
    {call<&EqFctQuorin::camera_set_read_mode>, "camera_set_read_mode()"},
    {call<&EqFctQuorin::camera_set_acquisition_mode>, "camera_set_acquisition_mode()"},
    {call<&EqFctQuorin::camera_set_trigger>, "camera_set_trigger()"},
    {call<&EqFctQuorin::camera_set_fast_ext_trigger>, "camera_set_fast_ext_trigger()"},
    {call<&EqFctQuorin::camera_set_exposure>, "camera_set_exposure()"},
    {call<&EqFctQuorin::camera_set_shutter>, "camera_set_shutter()"},
    {call<&EqFctQuorin::camera_set_image>, "camera_set_image()"},
    {call<&EqFctQuorin::camera_set_n_accumulations>, "camera_set_n_accumulations()"},
    {call<&EqFctQuorin::camera_set_t_accumulations>, "camera_set_t_accumulations()"},
    {call<&EqFctQuorin::camera_set_gain>, "camera_set_gain()"},
    {call<&EqFctQuorin::camera_set_gate>, "camera_set_gate()", When::intensified},
    {call<&EqFctQuorin::camera_set_gate_mode>, "camera_set_gate_mode()", When::intensified},
    {call<&EqFctQuorin::camera_set_mcp_gate>, "camera_set_mcp_gate()"},
    {call<&EqFctQuorin::camera_set_mcp_gain>, "camera_set_mcp_gain()"},
    {call<&EqFctQuorin::camera_set_emccd_gain_mode>, "camera_set_emccd_gain_mode()"},
    {call<&EqFctQuorin::camera_set_emccd_adv_mode>, "camera_set_emccd_adv_mode()"},
    {call<&EqFctQuorin::camera_set_emccd_gain>, "camera_set_emccd_gain()"},
    {call<&EqFctQuorin::camera_set_vs_clock_voltage>, "camera_set_vs_clock_voltage()", When::vs_amplitude},
    {call<&EqFctQuorin::camera_make_calibr>, "camera_make_calibr()"},
    {call<&EqFctQuorin::camera_set_temperature>, "camera_set_temperature()"},
    {call<&EqFctQuorin::camera_get_temperature>, "camera_get_temperature()"},
    {call<&EqFctQuorin::camera_set_fan_mode>, "camera_set_fan_mode()"},
    {call<&EqFctQuorin::camera_cooler_control>, "camera_cooler_control()"},
    {call<&EqFctQuorin::camera_set_high_capacity_mode>, "camera_set_high_capacity_mode()"},
    {call<&EqFctQuorin::camera_set_crop_mode>, "camera_set_crop_mode()"},
    {call<&EqFctQuorin::camera_ddg_gate_step>, "camera_ddg_gate_step()"},
    {call<&EqFctQuorin::camera_ddg_insertion_delay>, "camera_ddg_insertion_delay()"},
    {call<&EqFctQuorin::camera_ddg_intelligate>, "camera_ddg_intelligate()"},
    {call<&EqFctQuorin::camera_ddg_times>, "camera_ddg_times()"},
    {call<&EqFctQuorin::camera_change_on_chip_mode>, "camera_change_on_chip_mode()"},
    {call<&EqFctQuorin::camera_set_hs>, "camera_set_hs()"},
    {call<&EqFctQuorin::camera_set_vs>, "camera_set_vs()"},
    {call<&EqFctQuorin::camera_set_preamp_gain>, "camera_set_preamp_gain()"},
    {call<&EqFctQuorin::camera_set_output_amp>, "camera_set_output_amp()"},
    {call<&EqFctQuorin::camera_bkg_subst_on>, nullptr},
};
static_assert(std::size(kSteps) == 35);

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

  const int failures = quorin::run_steps(*this, kSteps);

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
