// Readout chain: horizontal and vertical speeds, pre-amplifier gain, output
// amplifier, EM gain (mode, extended range, value and range), vertical clock
// voltage amplitude and high-capacity mode.
#include <atomic>
#include <cstdint>

#include "eq_quorin.h"

namespace {

// Shown when the speed or gain of the selected index could not be read at
// bring-up (its property is missing).
constexpr const char* kNoValue = "n/a";

// The dynamic property of index i of a speed or gain table, or null.
D_cam_param_float_const* entry(D_cam_param_float_const* const* table, int i) {
  // Null has two causes: an index outside the 32 slots, or a slot whose property is missing.
  // Callers test for it and show kNoValue, so a missing text does not undo a setting the camera
  // has taken.
  return (i >= 0 && i < 32) ? table[i] : nullptr;
}

}  // namespace

// The state is passed on unchecked. The capability bit only says that the function exists; whether
// the value is valid is up to the SDK.
bool EqFctQuorin::camera_set_high_capacity_mode() {
  static std::atomic<bool> first{true};
  if (!gate(first, high_capacity_mode_)) return false;
  if (!has_set_function(AC_SETFUNCTION_HIGHCAPACITY))
    return refuse_not_supported("Not supported AC_SETFUNCTION_HIGHCAPACITY", high_capacity_mode_);

  int state = high_capacity_mode_.new_val;
  sdk_ret = static_cast<int>(SetHighCapacity(state));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(high_capacity_mode_, state);
  }
  say_with_status("set_high_capacity_mode(): Failed to set Hich Capacity Mode to %d: Error: ", state);
  return withdrawn(high_capacity_mode_);
}

// Selects a speed by its index. The index is checked against the limits kept in the property, a
// running acquisition is stopped, and only after the SDK agrees are the index and its readable
// text published.
bool EqFctQuorin::camera_set_hs() {
  static std::atomic<bool> first{true};
  if (!gate(first, current_hs_)) return false;
  if (!has_set_function(AC_SETFUNCTION_HREADOUT))
    return refuse_not_supported("Not supported AC_SETFUNCTION_HREADOUT (HS)", current_hs_);

  int i = current_hs_.new_val;
  int lo = current_hs_.get_min(), hi = current_hs_.get_max();
  int n = n_hs_.value();
  // The count is tested as well as the limits, because index 0 could lie within them even when the
  // camera offers no speed at all.
  if (i < lo || i > hi || n == 0) {
    say("set_hs(): HS is out of limit %d: (%d %d) or not supported (n:%d)", i, lo, hi, n);
    return withdrawn(current_hs_);
  }
  // Placed after the limit check, so that a bad index does not cost a running acquisition.
  if (wait_for_abort(10)) say("set_hs(): Stopped aquisition to change mode");
  sdk_ret = static_cast<int>(SetHSSpeed(0, i));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_hs(): Failed to set HS to %d: Error: ", i);
    return withdrawn(current_hs_);
  }
  accept(current_hs_, i);
  if (const D_cam_param_float_const* p = entry(speeds_hs_, i)) {
    double v = p->value();
    // The table holds either a frequency or a time per pixel in microseconds, depending on the
    // family. A time is inverted to get MHz: 0.05 is shown as 20.000 MHz.
    current_hs_str.printf("%.3f MHz", family().hs_in_mhz ? v : 1.0 / v);
  } else {
    current_hs_str.set(kNoValue);
  }
  return false;
}

// Works like camera_set_hs(), but does not stop a running acquisition. If the SDK refuses the
// speed because the camera is acquiring, the request is withdrawn like after any other failure,
// not kept for later.
bool EqFctQuorin::camera_set_vs() {
  static std::atomic<bool> first{true};
  if (!gate(first, current_vs_)) return false;
  if (!has_set_function(AC_SETFUNCTION_VREADOUT))
    return refuse_not_supported("Not supported AC_SETFUNCTION_VREADOUT (VS)", current_vs_);

  int i = current_vs_.new_val;
  int lo = current_vs_.get_min(), hi = current_vs_.get_max();
  int n = n_vs_.value();
  if (i < lo || i > hi || n == 0) {
    say("set_vs(): VS is out of limit %d: (%d %d) or not supported (n:%d)", i, lo, hi, n);
    return withdrawn(current_vs_);
  }
  sdk_ret = static_cast<int>(SetVSSpeed(i));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_vs(): Failed to set VS to %d: Error: ", i);
    return withdrawn(current_vs_);
  }
  // Accepted before the text is looked up: the speed is in force even if its value is unknown and
  // the text reads n/a.
  accept(current_vs_, i);
  if (const D_cam_param_float_const* p = entry(speeds_vs_, i))
    current_vs_str.printf("%.6f usec/pixel", static_cast<double>(p->value()));
  else
    current_vs_str.set(kNoValue);
  return false;
}

bool EqFctQuorin::camera_set_preamp_gain() {
  static std::atomic<bool> first{true};
  if (!gate(first, current_preamp_gain_)) return false;
  if (!has_set_function(AC_SETFUNCTION_PREAMPGAIN))
    return refuse_not_supported("Not supported AC_SETFUNCTION_PREAMPGAIN", current_preamp_gain_);

  int i = current_preamp_gain_.new_val;
  int lo = current_preamp_gain_.get_min(), hi = current_preamp_gain_.get_max();
  // Unlike the speed setters, this one tests no count of entries; the limits of the property alone
  // decide.
  if (i < lo || i > hi) {
    say("set_preamp_gain(): PREAMP_GAIN is out of limit %d: (%d %d)", i, lo, hi);
    return withdrawn(current_preamp_gain_);
  }
  if (wait_for_abort(10)) say("set_preamp_gain(): Stopped aquisition to change gain");
  sdk_ret = static_cast<int>(SetPreAmpGain(i));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_preamp_gain(): Failed to set PREAMP_GAIN to %d: Error: ", i);
    return withdrawn(current_preamp_gain_);
  }
  accept(current_preamp_gain_, i);
  if (const D_cam_param_float_const* p = entry(preamp_gain_, i))
    current_preamp_gain_str.printf("%.3f ", static_cast<double>(p->value()));
  else
    current_preamp_gain_str.set(kNoValue);
  return false;
}

// Asks for no capability bit, so the limits of the property are the only check before the SDK
// call.
bool EqFctQuorin::camera_set_output_amp() {
  static std::atomic<bool> first{true};
  if (!gate(first, current_amp_)) return false;

  int i = current_amp_.new_val;
  int lo = current_amp_.get_min(), hi = current_amp_.get_max();
  if (i < lo || i > hi) {
    say("set_output_amp(): AMP type is out of limit %d: (%d %d)", i, lo, hi);
    return withdrawn(current_amp_);
  }
  sdk_ret = static_cast<int>(SetOutputAmplifier(i));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_output_amp(): Failed to set AMP  to %d: Error: ", i);
    return withdrawn(current_amp_);
  }
  accept(current_amp_, i);
  // The family shifts the index into the shared name table. With an offset of 2, amplifier 1 shows
  // name 3, and amplifier 2 would need name 4, which is outside the four used here and shows as
  // Unknown.
  const int name = i + family().amp_name_offset;
  current_amp_str.set(name >= 0 && name < 4 ? known_amp_types[name] : "Unknown");
  return false;
}

// Starts a chain: the new mode leads to camera_check_emccd_gain_ranges(), which stores the new
// limits and then calls camera_set_emccd_gain().
bool EqFctQuorin::camera_set_emccd_gain_mode() {
  static std::atomic<bool> first{true};
  if (!gate(first, emg_mode_)) return false;
  if (!has_set_function(AC_SETFUNCTION_EMCCDGAIN))
    return refuse_not_supported("Not supported AC_SETFUNCTION_EMCCDGAIN", emg_mode_);

  int mode = emg_mode_.new_val;
  sdk_ret = static_cast<int>(SetEMGainMode(mode));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_emccd_gain_mode(): Failed to set EMCCD Gain Mode to %d: Error: ", mode);
    return withdrawn(emg_mode_);
  }
  accept(emg_mode_, mode);
  // The test keeps the index inside the name table. A mode above 3 that the SDK has taken stays in
  // force and is only shown as unknown.
  emg_mode_str.set(mode >= 0 && mode <= 3 ? known_emccd_modes[mode] : "Unknown mode");
  // Has to come before the range check below, which overwrites sdk_ret with the results of its own
  // calls.
  cam_error_set();
  // The accepted gains depend on the mode: read the range again and apply the
  // gain within it.
  camera_check_emccd_gain_ranges();
  // The result of the range check is not passed on: the mode itself has been set, and a failed
  // range query writes its own message.
  return false;
}

// Has no gate, so each call reads the range again. Without EM gain it returns true and writes no
// message, unlike the setters around it.
bool EqFctQuorin::camera_check_emccd_gain_ranges() {
  if (!has_set_function(AC_SETFUNCTION_EMCCDGAIN)) return true;

  int low = 0, high = 0;
  sdk_ret = static_cast<int>(GetEMGainRange(&low, &high));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("check_emccd_gain_ranges(): Failed to check EMCCD Gain Range  Error: ");
    // On this path the limits, the gain and the range text stay as they were; only the request for
    // the gain mode is withdrawn.
    return withdrawn(emg_mode_);
  }
  // Both limits must be in place before new_init() and the gain setter run, or the gain would be
  // handled under the limits of the previous mode.
  emccd_gain_.set_min(low);
  emccd_gain_.set_max(high);
  emccd_gain_.new_init();
  camera_set_emccd_gain();
  // Published whatever became of the gain, since the range holds even if the gain was refused.
  // Limits 2 and 300 read as "2 - 300".
  emccd_gain_range_str.printf("%d - %d", low, high);
  return false;
}

// Makes no range check of its own. The limits sit in the property, where
// camera_check_emccd_gain_ranges() puts them, and the SDK has the last word.
bool EqFctQuorin::camera_set_emccd_gain() {
  static std::atomic<bool> first{true};
  if (!gate(first, emccd_gain_)) return false;
  if (!has_set_function(AC_SETFUNCTION_EMCCDGAIN))
    return refuse_not_supported("Not supported AC_SETFUNCTION_EMCCDGAIN", emccd_gain_);

  int gain = emccd_gain_.new_val;
  sdk_ret = static_cast<int>(SetEMCCDGain(gain));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(emccd_gain_, gain);
  }
  say_with_status("set_emccd_gain(): Failed to set EMCCD Gain to %d: Error: ", gain);
  return withdrawn(emccd_gain_);
}

// Tests the same capability bit as the gain and the gain mode, so these three are supported or
// refused together.
bool EqFctQuorin::camera_set_emccd_adv_mode() {
  static std::atomic<bool> first{true};
  if (!gate(first, emccd_adv_en_)) return false;
  if (!has_set_function(AC_SETFUNCTION_EMCCDGAIN))
    return refuse_not_supported("Not supported AC_SETFUNCTION_EMCCDGAIN", emccd_adv_en_);

  int state = emccd_adv_en_.new_val;
  sdk_ret = static_cast<int>(SetEMAdvanced(state));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(emccd_adv_en_, state);
  }
  say_with_status("set_emccd_adv_mode(): Failed to set EMCCD advances mode to %d: Error: ", state);
  return withdrawn(emccd_adv_en_);
}

// The amplitude goes to the SDK unchecked, and its answer decides. Nothing is published before
// that, so after a refusal the number and its text still belong together.
bool EqFctQuorin::camera_set_vs_clock_voltage() {
  static std::atomic<bool> first{true};
  if (!gate(first, vsa_amp_)) return false;
  if (!has_set_function(AC_SETFUNCTION_VSAMPLITUDE))
    return refuse_not_supported("Not supported AC_SETFUNCTION_VSAMPLITUDE", vsa_amp_);

  int amp = vsa_amp_.new_val;
  sdk_ret = static_cast<int>(SetVSAmplitude(amp));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status(
        "set_vs_clock_voltage(): Failed to set the amplitude of the Vertical Clock Voltage to %d: "
        "Error: ",
        amp);
    return withdrawn(vsa_amp_);
  }
  accept(vsa_amp_, amp);
  cam_error_set();
  // There are names for 0 to 4. The test guards the table access, not the setting, which is
  // already accepted at this point.
  vsa_amp_str.set(amp >= 0 && amp <= 4 ? known_vs_amp_modes[amp] : "Unknown");
  return false;
}
