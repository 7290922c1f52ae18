#include "quality.h"

#include <cmath>

#include "../../host/camera/frame_stats.h"  // the order of the statistics values

using nlohmann::json;

namespace camtango {

namespace {

constexpr long long kTemperatureDrift = 20040;  // the camera's code of a sensor off its set point

double number_or_nan(const json& values, const char* name) {
  auto it = values.find(name);
  return it != values.end() && it->is_number() ? it->get<double>() : std::nan("");
}

Tango::AttrQuality temperature_quality(const json& prop, const json& values) {
  // No reading yet (the API gives null): the NaN the attribute holds is no temperature.
  if (prop.value("value", json()).is_null()) return Tango::ATTR_INVALID;
  auto cooler = values.find("cooler_on");
  if (cooler == values.end() || !cooler->is_number() || cooler->get<double>() == 0) return Tango::ATTR_VALID;
  auto code = values.find("ERROR.CODE");
  if (code != values.end() && code->is_number_integer() && code->get<long long>() == kTemperatureDrift)
    return Tango::ATTR_ALARM;
  const json v = prop.value("value", json());
  const double lo = number_or_nan(values, "temperature_min_c"), hi = number_or_nan(values, "temperature_max_c");
  if (!v.is_number() || !(lo < hi)) return Tango::ATTR_VALID;  // no range from the camera
  const double t = v.get<double>();
  return t < lo || t > hi ? Tango::ATTR_WARNING : Tango::ATTR_VALID;
}

// Statistics of the frame or a region (STATS.FRAME, STATS.R1 ...): alarm
// while its sum is outside its limits, invalid while the region lies off the
// frame (its numbers are empty).
Tango::AttrQuality stats_quality(const json& prop) {
  using namespace varox::detail;
  const json v = prop.value("value", json());
  if (!v.is_array() || v.size() != stats_field_count || !v[f_cover].is_number() || !v[f_alarm].is_number())
    return Tango::ATTR_VALID;
  if (v[f_alarm].get<double>() != 0) return Tango::ATTR_ALARM;
  if (v[f_cover].get<double>() == static_cast<int>(Cover::outside)) return Tango::ATTR_INVALID;
  return Tango::ATTR_VALID;
}

}  // namespace

const std::vector<std::string>& quality_properties() {
  static const std::vector<std::string> names = {"cooler_on", "ERROR.CODE", "temperature_min_c", "temperature_max_c"};
  return names;
}

Tango::AttrQuality property_quality(const std::string& property, const json& prop, const json& values) {
  auto supported = prop.find("supported");
  if (supported != prop.end() && supported->is_boolean() && !supported->get<bool>()) return Tango::ATTR_INVALID;
  if (property == kTemperatureKey) return temperature_quality(prop, values);
  if (property.starts_with("STATS.")) return stats_quality(prop);
  return Tango::ATTR_VALID;
}

}  // namespace camtango
