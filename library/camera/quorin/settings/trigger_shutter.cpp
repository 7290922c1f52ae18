// Trigger mode, fast external trigger and shutter.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "eq_quorin.h"

bool EqFctQuorin::camera_set_trigger() {
  // Trigger number -> (bit of ulTriggerModes, display name); built once, on
  // the first call, also when two threads make it together.
  static const std::map<int, std::pair<int, std::string>> modes = {
      {0, {AC_TRIGGERMODE_INTERNAL, "Internal"}},
      {1, {AC_TRIGGERMODE_EXTERNAL, "External"}},
      {6, {AC_TRIGGERMODE_EXTERNALSTART, "External start"}},
      {7, {AC_TRIGGERMODE_EXTERNALEXPOSURE, "External Exposure (Bulb)"}},
      {9, {AC_TRIGGERMODE_EXTERNAL_FVB_EM, "External FVB EM"}},
      {10, {AC_TRIGGERMODE_CONTINUOUS, "Software (continuous)"}},
      {12, {AC_TRIGGERMODE_EXTERNAL_CHARGESHIFTING, "External Charge Shifting"}},
  };
  static std::atomic<bool> first{true};
  if (!gate(first, trigger_mode_)) return false;

  const int mode = trigger_mode_.new_val.load();
  const auto entry = modes.find(mode);
  if (entry == modes.end()) {
    say("Unsupported Trigger mode: %d -> ignored", mode);
    return withdrawn(trigger_mode_);
  }
  const auto& [mask, name] = entry->second;
  if (!has_cap(&QUORINCAPS::ulTriggerModes, static_cast<std::uint32_t>(mask))) {
    say("%s Trigger mode not available", name.c_str());
    return withdrawn(trigger_mode_);
  }
  // This answer is a yes/no, not a status to publish.
  if (IsTriggerModeAvailable(mode) != QCAM_SUCCESS) {
    say("Trigger type: %d is not available ", mode);
    return withdrawn(trigger_mode_);
  }

  if (wait_for_abort(10)) say("set_trigger(): Stopped aquisition to change mode");

  sdk_ret = family().intensified ? (int)SetDDGTriggerMode(mode) : (int)SetTriggerMode(mode);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_trigger(): Failed to set trigger mode %s error: ", name.c_str());
    return withdrawn(trigger_mode_);
  }
  trigger_mode_str.printf("%s", name.c_str());
  accept(trigger_mode_, mode);
  if (mode == 0) {
    // The external trigger option means nothing with the internal trigger.
    ext_trigger_option_.set_value(0);
    withdraw(ext_trigger_option_);
  }
  cam_error_set();
  return false;
}

bool EqFctQuorin::camera_set_fast_ext_trigger() {
  static std::atomic<bool> first{true};
  if (!gate(first, fast_ext_trigger_)) return false;

  // Only with the External trigger requested.
  const int requested_trigger = trigger_mode_.new_val.load();
  if (requested_trigger != 1) {
    say("set_ext_fast_trigger(): External trigger type not set: %d", requested_trigger);
    return withdrawn(fast_ext_trigger_);
  }

  const int on = fast_ext_trigger_.new_val.load();
  sdk_ret = (int)SetFastExtTrigger(on);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_ext_fast_trigger(): Failed to SetFastExtTrigger Error: ");
    return withdrawn(fast_ext_trigger_);
  }
  fast_ext_trigger_str.set(on == 0 ? "Off" : on == 1 ? "On" : "Unknown");
  return applied(fast_ext_trigger_, on);
}

bool EqFctQuorin::camera_set_shutter() {
  static std::atomic<bool> first{true};
  if (!gate(first, shutter_, shutterex_)) return false;

  const IIII req = shutter_.new_val.load();
  const int modex = shutterex_.new_val.load();
  if (req.i2_data == CAM_SHMODE_INVALID || modex == CAM_SHMODE_INVALID)
    return refuse_not_supported("Invalid parameters for mode or modex (shouldn't be 3)", shutter_, shutterex_);
  if (!supports(AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX))
    return refuse_not_supported("Neither AC_FEATURES_SHUTTER nor AC_FEATURES_SHUTTEREX supported", shutter_,
                                shutterex_);

  int tclose = 0, topen = 0;
  sdk_ret = (int)GetShutterMinTimes(&tclose, &topen);
  if (sdk_ret == QCAM_SUCCESS) {
    shutter_min_time_range_str.printf("Open: %d ms, Close: %d ms", topen, tclose);
  } else {
    // Not a reason to leave the shutter as it is; the text keeps the last times read.
    say_with_status("set_shutter(): Failed to get shutter min open/clode time Error: ");
  }

  if (supports(AC_FEATURES_SHUTTEREX)) {
    sdk_ret = (int)SetShutterEx(req.i1_data, req.i2_data, req.i3_data, req.i4_data, modex);
    if (sdk_ret != QCAM_SUCCESS) {
      say_with_status("set_shutter(): Failed to set shutterex parameters : t:m:c:o:me %d:%d:%d:%d:%d Error: ",
                      req.i1_data, req.i2_data, req.i3_data, req.i4_data, modex);
      return withdrawn(shutter_, shutterex_);
    }
  } else {
    sdk_ret = (int)SetShutter(req.i1_data, req.i2_data, req.i3_data, req.i4_data);
    if (sdk_ret != QCAM_SUCCESS) {
      say_with_status("set_shutter(): Failed to set shutter parameters : t:m:c:o %d:%d:%d:%d Error: ", req.i1_data,
                      req.i2_data, req.i3_data, req.i4_data);
      return withdrawn(shutter_, shutterex_);
    }
  }

  // Keeping the flag raised applies the shutter (and re-reads the minimum
  // times) again in every cycle, until a refusal or failure clears it.
  IIII in_force = req;
  shutter_.set_value(&in_force);
  shutter_.changed = true;
  return applied(shutterex_, modex);
}

bool EqFctQuorin::is_trigger_mode_available() {
  trigger_mode_flag = 0;
  return true;
}
