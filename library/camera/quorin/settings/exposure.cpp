// Exposure, accumulation, acquisition timings and on-chip integration.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "eq_quorin.h"

// Applies a pending exposure request. The camera's own timings are read back afterwards, so
// exposure_ ends up with what the camera reports, not necessarily with what was requested. A
// refused SetExposureTime() leaves through withdrawn(), before any timing is read.
bool EqFctQuorin::camera_set_exposure() {
  // A function-level static is one flag for the whole process, so all EqFctQuorin objects share
  // it; each setter has its own.
  static std::atomic<bool> first{true};
  if (!gate(first, exposure_)) return false;

  // The stop comes before SetExposureTime(), and the line is printed only when wait_for_abort()
  // returns true.
  if (wait_for_abort(10)) say("set_exposure(): Stopped aquisition to change mode");

  const float requested = exposure_.new_val.load();
  sdk_ret = (int)SetExposureTime(requested);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_exposure(): Failed to set exposure to: %8.5f Error: ", static_cast<double>(requested));
    return withdrawn(exposure_);
  }

  // The camera may use another exposure than the one requested (its clock):
  // the one it reports becomes the value in force.
  float exp = 0.0f, accumulate = 0.0f, kinetic = 0.0f;
  sdk_ret = (int)GetAcquisitionTimings(&exp, &accumulate, &kinetic);
  if (sdk_ret == QCAM_SUCCESS) {
    // The longer of the two cycles counts: an accumulation cycle of 0.5 and a kinetic cycle of 0.8
    // give 0.8.
    image_cycle_s = std::max(accumulate, kinetic);
    accept(exposure_, exp);
    say("set_exposure(): Exposure in camera:  %12.8f sec ", static_cast<double>(exp));
  } else {
    // The camera has already taken the new exposure here, so a failed read-back is not treated as
    // a refusal: the requested value is recorded, image_cycle_s keeps its earlier value and the
    // request still ends below.
    say_with_status("set_exposure(): Failed to GetAcqusitionTimings(): Error: ");
    exposure_.set_value(requested);
  }
  withdraw(exposure_);
  cam_error_set();
  return false;
}

bool EqFctQuorin::camera_set_n_accumulations() {
  static std::atomic<bool> first{true};
  if (!gate(first, n_accumulations_)) return false;

  // Intensified families skip the capability test; the others need the accumulate mode among their
  // reported acquisition modes.
  if (!family().intensified && !has_cap(&QUORINCAPS::ulAcqModes, AC_ACQMODE_ACCUMULATE))
    return refuse_not_supported("set_n_accumulations(): Not supported", n_accumulations_);

  const int number = n_accumulations_.new_val.load();
  sdk_ret = (int)SetNumberAccumulations(number);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_n_accumulations(): Failed to set number of accumulations %d  Error: ", number);
    return withdrawn(n_accumulations_);
  }
  n_accumulations_.set_value(number);
  withdraw(n_accumulations_);
  // The timings are read again after the count has changed, which refreshes image_cycle_s,
  // t_accumulations_ and exposure_ together. If that read fails, the new count stays and the
  // method still returns false.
  camera_get_acq_timing();
  cam_error_set();
  return false;
}

// Applies a pending accumulation cycle time. On success the value passes through two stages: first
// the requested time, then the camera's reported time in whole seconds, so a request of 2.5 that
// the camera reports as 2.5 ends as 2.
bool EqFctQuorin::camera_set_t_accumulations() {
  static std::atomic<bool> first{true};
  if (!gate(first, t_accumulations_)) return false;

  const FamilyTraits& traits = family();
  if (!traits.intensified) {
    if (!has_cap(&QUORINCAPS::ulAcqModes, AC_ACQMODE_ACCUMULATE))
      return refuse_not_supported("set_t_accumulations(): Not supported)", t_accumulations_);
    // The no_cycle_time trait is looked at only for families that are not intensified.
    if (traits.no_cycle_time) return refuse_not_supported("set_t_accumulations(): Not supported", t_accumulations_);
  }

  const float cycle = t_accumulations_.new_val.load();
  sdk_ret = (int)SetAccumulationCycleTime(cycle);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_t_accumulations(): Failed to set cycle time of accumulations %f sec Error: ",
                    static_cast<double>(cycle));
    return withdrawn(t_accumulations_);
  }
  t_accumulations_.set_value(cycle);
  withdraw(t_accumulations_);
  camera_get_acq_timing();
  cam_error_set();
  return false;
}

// Brings the shown times in line with the camera after a setter has changed something they depend
// on. On failure it prints the status and leaves image_cycle_s and both properties as they were;
// callers get no result to test.
void EqFctQuorin::camera_get_acq_timing() {
  float exp = 0.0f, acc = 0.0f, kin = 0.0f;
  sdk_ret = (int)GetAcquisitionTimings(&exp, &acc, &kin);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("get_acq_timing(): Failed to  GetAcquisitionTimings()  Error: ");
    return;
  }
  // This uses the untruncated time: with acc 1.75 and kin 1.5, image_cycle_s is 1.75 while
  // t_accumulations_ gets 1.
  image_cycle_s = std::max(acc, kin);
  // The accumulation cycle is shown in whole seconds (toward zero).
  accept(t_accumulations_, std::trunc(acc));
  exposure_.set_value(exp);
  withdraw(t_accumulations_, exposure_);
}

// Frequency and on/off switch are handled as one request: a write to either sends both to the
// camera, followed by a read of the resulting pulse count.
bool EqFctQuorin::camera_change_on_chip_mode() {
  static std::atomic<bool> first{true};
  if (!gate(first, on_chip_on_, on_chip_freq_)) return false;

  if (!family().intensified)
    return refuse_not_supported("Not supported ON-CHIP integration", on_chip_on_, on_chip_freq_);

  // The frequency goes first, in every apply.
  const float freq = on_chip_freq_.new_val.load();
  sdk_ret = (int)SetDDGIOCFrequency(static_cast<double>(freq));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("change_on_chip_mode(): Failed to set ON-CHIP integration frequency to %f: Error: ",
                    static_cast<double>(freq));
    // Nothing has been applied yet, so both requests are given up together.
    return withdrawn(on_chip_on_, on_chip_freq_);
  }
  accept(on_chip_freq_, freq);

  const int on = on_chip_on_.new_val.load();
  sdk_ret = (int)SetDDGIOC(on);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("change_on_chip_mode(): Failed to set ON-CHIP integration to %d: Error: ", on);
    // The frequency was accepted above and stays in force; only the switch is given up.
    return withdrawn(on_chip_on_);
  }
  accept(on_chip_on_, on);

  int pulses = 0;
  sdk_ret = (int)GetDDGIOCPulses(&pulses);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("change_on_chip_mode(): Failed to get ON-CHIP integration pulses Error: ");
    // Both settings are already accepted at this point; true reports only that the pulse count
    // could not be read, and on_chip_pulses_ keeps its previous value.
    return true;
  }
  on_chip_pulses_.set_value(pulses);
  cam_error_set();
  return false;
}

namespace {

// The time parameters of camera_set_param(), one function each: true when the
// camera refused (the line printed).
bool set_vs_speed(EqFctQuorin& q, const void* param) {
  if (!q.has_set_function(AC_SETFUNCTION_VREADOUT)) {
    q.say("SetVSSpeed() is not supported");
    return true;
  }
  const int index = *static_cast<const int*>(param);
  q.sdk_ret = (int)SetVSSpeed(index);
  if (q.sdk_ret != QCAM_SUCCESS) {
    // The error text is fetched here instead of through say_with_status() because the index has to
    // follow it in the line.
    char* t = q.cam_error_set();
    q.say("set_param(): Failed to set  VSpeed: Error: %s param: %d", t, index);
    return true;
  }
  return false;
}

// The argument must point to two consecutive ints, the amplifier first and then the speed index;
// the other setters read a single value.
bool set_hs_speed(EqFctQuorin& q, const void* param) {
  if (!q.has_set_function(AC_SETFUNCTION_HREADOUT)) {
    q.say("SetHSSpeed() is not supported");
    return true;
  }
  const int* args = static_cast<const int*>(param);
  const int amp = args[0];
  const int index = args[1];
  q.sdk_ret = (int)SetHSSpeed(amp, index);
  if (q.sdk_ret != QCAM_SUCCESS) {
    char* t = q.cam_error_set();
    q.say("set_param(): Failed to set HSpeed: Error: %s %d:%d", t, amp, index);
    return true;
  }
  return false;
}

bool set_accumulation_time(EqFctQuorin& q, const void* param) {
  // Any trigger mode other than 0 is refused before the argument is read or the camera is called.
  if (q.trigger_mode_.value() != 0) {
    q.say("SetAccumulationCycleTime() is only applicable in trigger internal mode ");
    return true;
  }
  const float time = *static_cast<const float*>(param);
  // Only the camera is changed: t_accumulations_ and image_cycle_s are not updated on this path.
  q.sdk_ret = (int)SetAccumulationCycleTime(time);
  if (q.sdk_ret != QCAM_SUCCESS) {
    q.say_with_status("set_param(): Failed to set accumulation cycle time: %f sec, Error: ", static_cast<double>(time));
    return true;
  }
  return false;
}

bool set_kinetic_time(EqFctQuorin& q, const void* param) {
  const float time = *static_cast<const float*>(param);
  q.sdk_ret = (int)SetKineticCycleTime(time);
  if (q.sdk_ret != QCAM_SUCCESS) {
    q.say_with_status("set_param(): Failed to set Kinetic time: %f sec, Error: ", static_cast<double>(time));
    return true;
  }
  return false;
}

// In camera_param order.
constexpr bool (*kParamSetters[])(EqFctQuorin&, const void*) = {set_vs_speed, set_hs_speed, set_accumulation_time,
                                                                set_kinetic_time};
// Ties the table's length to the parameter range, so adding a parameter at either end without a
// setter stops the build. It does not check the order of the entries.
static_assert(std::size(kParamSetters) == CAM_PRM_KTIME - CAM_PRM_VSPEED + 1);

}  // namespace

// Dispatches one time parameter to its setter; true means failure. The type behind param is not
// checked, so the caller must match it to the parameter: ints for the two speeds, a float for the
// two times.
bool EqFctQuorin::camera_set_param(int type, void* param) {
  if (type < CAM_PRM_VSPEED || type > CAM_PRM_KTIME) {
    say("set_param(): Unknown time parameter: %d", type);
    return true;
  }
  if (param == nullptr) {
    // Every known parameter needs its argument.
    say("set_param(): Missing argument for parameter: %d", type);
    return true;
  }
  // The range check above keeps the index inside the table: CAM_PRM_VSPEED gives 0, set_vs_speed,
  // and CAM_PRM_KTIME gives the last entry, set_kinetic_time.
  if (kParamSetters[type - CAM_PRM_VSPEED](*this, param)) return true;
  cam_error_set();
  return false;
}

// Passes the camera's current timings to the caller without touching the properties or
// image_cycle_s, unlike camera_get_acq_timing(). True means the read failed, and the outputs
// should then not be used.
bool EqFctQuorin::camera_get_parameters(float* exp, float* accumulate, float* kinetic) {
  // Callers may leave out the times they do not want.
  float scratch[3] = {};
  sdk_ret = (int)GetAcquisitionTimings(exp != nullptr ? exp : &scratch[0],
                                       accumulate != nullptr ? accumulate : &scratch[1],
                                       kinetic != nullptr ? kinetic : &scratch[2]);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("get_parameters(): Failed to GetAcqusitionTimings(): Error: ");
    return true;
  }
  return false;
}
