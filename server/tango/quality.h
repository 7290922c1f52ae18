// The quality a property attribute carries: invalid for a feature the camera
// lacks, warning and alarm for the sensor temperature from the camera's own
// limits.
#pragma once

#include <tango.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace camtango {

// A property is known here by its id: the key the camera class declared it
// with (lower case, "temperature_c"), or its name when it has no key (the
// camera base's own properties, "ERROR.CODE").
inline constexpr const char* kTemperatureKey = "temperature_c";

// The ids of the properties besides the attribute's own that its quality
// depends on.
const std::vector<std::string>& quality_properties();

// `property` is the attribute's property by its id, `prop` the property as
// the service shows it ("value", "supported", ...); `values` maps the
// quality_properties() to their values.
//  - ATTR_INVALID: the camera lacks the feature ("supported": false).
//  - The sensor temperature while the cooler is on: ATTR_ALARM when the
//    camera reports that the sensor drifted off its set point, ATTR_WARNING
//    while the reading is outside the camera's range (its minimum ... maximum).
//  - Statistics (STATS.FRAME, STATS.R1 ...): ATTR_ALARM while the sum is
//    outside its limits (STATS.LIMITS), ATTR_INVALID while the region lies
//    off the frame.
//  - ATTR_VALID otherwise.
Tango::AttrQuality property_quality(const std::string& property, const nlohmann::json& prop,
                                    const nlohmann::json& values);

}  // namespace camtango
