// Sensor cooling: set point, fan, cooler switch and the temperature read-back.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "eq_quorin.h"

namespace {

// Truncation toward zero into an int; false when the value has no such
// representation (not a number, infinite or out of range), where a plain
// conversion would be undefined.
bool truncate_to_int(float v, int* out) {
  double d = std::trunc(static_cast<double>(v));
  if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  *out = static_cast<int>(d);
  return true;
}

// "TEMP.STS" text by temperature status; every other status shows kCoolerOn.
struct TempStatusText {
  unsigned status;
  const char* text;
  bool publish_temperature;
};
constexpr TempStatusText kTempStatus[] = {
    {QCAM_TEMPERATURE_OFF, "Cooler is OFF", true},
    {QCAM_TEMPERATURE_STABILIZED, "Cooler Stabilised at target Temperature", true},
    {QCAM_ACQUIRING, "Not available due to acquiring images", false},
};
constexpr TempStatusText kCoolerOn{0, "Cooler is ON", true};

const TempStatusText& temp_status_text(unsigned status) {
  for (const auto& s : kTempStatus)
    if (s.status == status) return s;
  return kCoolerOn;
}

}  // namespace

bool EqFctQuorin::camera_set_cooler_on() {
  sdk_ret = static_cast<int>(CoolerON());
  if (sdk_ret == QCAM_SUCCESS) {
    cam_error_set();
    return false;
  }
  say_with_status("set_cooler_on(): Failed to set Cooler On: Error: ");
  return true;
}

bool EqFctQuorin::camera_set_cooler_off() {
  sdk_ret = static_cast<int>(CoolerOFF());
  if (sdk_ret == QCAM_SUCCESS) {
    cam_error_set();
    return false;
  }
  say_with_status("set_cooler_off(): Failed to set Cooler Off: Error: ");
  return true;
}

bool EqFctQuorin::camera_set_temperature() {
  static std::atomic<bool> first{true};
  if (!gate(first, temp_set_)) return false;
  if (!has_set_function(AC_SETFUNCTION_TEMPERATURE))
    return refuse_not_supported("Not supported AC_SETFUNCTION_TEMPERATURE", temp_set_);

  float requested = temp_set_.new_val;
  int t_int = 0;
  if (!truncate_to_int(requested, &t_int)) {
    say("set_temperature(): Invalid set point %f", static_cast<double>(requested));
    return withdrawn(temp_set_);
  }
  sdk_ret = static_cast<int>(SetTemperature(t_int));
  if (sdk_ret == QCAM_SUCCESS) {
    accept(temp_set_, requested);  // the set point as requested, not truncated
    cam_error_set();
    return false;
  }
  say_with_status("set_temperature(): Failed to set Temperature to %d: Error: ", t_int);
  return withdrawn(temp_set_);
}

bool EqFctQuorin::camera_get_temperature() {
  // Preset with the published temperature, so that a result that is not a
  // temperature status (the SDK then writes nothing) republishes it unchanged.
  float temperature = temp_get_.value();
  unsigned status = GetTemperatureF(&temperature);  // a status, not a result for sdk_ret
  const TempStatusText& s = temp_status_text(status);
  temp_sts_str.set(s.text);
  if (s.publish_temperature) temp_get_.set_value(temperature, varox::Timestamp{}, 0, varox::sts_ok);
  // Only a temperature status comes with a reading: after any other answer
  // (but "not supported" on a camera without a sensor read-back, and "not
  // now, acquiring") the value shown is the last one read, and the sensor's
  // state is not known.
  const bool reading = status >= QCAM_TEMPERATURE_OFF && status <= QCAM_TEMPERATURE_DRIFT;
  temp_read_status = static_cast<int>(status);
  const bool failed = !reading && status != QCAM_NOT_SUPPORTED && status != QCAM_ACQUIRING;
  // One line when readings stop and one when they come again.
  if (const FailureEpisode::Change change = temp_read_failed.note(failed); change != FailureEpisode::Change::none) {
    if (change == FailureEpisode::Change::started)
      say("get_temperature(): Failed to read the temperature: Error: %s (TEMP.RB keeps the last reading)",
          status_text(static_cast<int>(status)));
    else
      say("get_temperature(): temperature readings again");
  }
  cam_error_set();
  return false;
}

bool EqFctQuorin::camera_get_cooler_status() {
  return camera_get_temperature();
}

bool EqFctQuorin::camera_cooler_control() {
  static std::atomic<bool> first{true};
  if (!gate(first, cooler_on_)) return false;

  int requested = cooler_on_.new_val;
  // A refused switch is reported by the switch's own line; the property shows
  // the requested state all the same.
  if (requested != 0)
    camera_set_cooler_on();
  else
    camera_set_cooler_off();
  return applied(cooler_on_, requested);
}

bool EqFctQuorin::camera_set_fan_mode() {
  static std::atomic<bool> first{true};
  if (!gate(first, fan_mode_)) return false;
  if (!supports(AC_FEATURES_MIDFANCONTROL))
    return refuse_not_supported("Not supported AC_FEATURES_MIDFANCONTROL", fan_mode_);

  float requested = fan_mode_.new_val;
  int mode = 0;
  if (!truncate_to_int(requested, &mode)) {
    say("set_fan_mode(): Invalid fan mode %f", static_cast<double>(requested));
    return withdrawn(fan_mode_);
  }
  sdk_ret = static_cast<int>(SetFanMode(mode));
  if (sdk_ret == QCAM_SUCCESS) {
    return applied(fan_mode_, requested);
  }
  say_with_status("set_fan_mode(): Failed to set Fan Mode to %d: Error: ", mode);
  return withdrawn(fan_mode_);
}
