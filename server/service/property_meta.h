// What the API tells of a property besides its value, from the property's
// declaration (varox::PropertyInfo): the unit of its numbers, its display
// group, whether it is a setting, its display format, and whether the camera
// has the feature behind it. The last is judged against the capability masks
// the camera location keeps (bcam_base::capabilities()): a property of a
// feature the camera lacks is refused by the camera whatever a client writes.
#pragma once

#include <nlohmann/json.hpp>

#include "varox/property_info.h"

class D_fct;
class EqFct;

namespace camserver {

// The capability masks of a location: unknown for a location that is not a
// camera and while the camera is not up.
varox::CameraCapabilities capabilities_of(const EqFct& loc);

// Adds "unit", "group", "format" and "key" (when declared), "setting" and
// "supported" (when known) to a property's JSON object.
void add_property_meta(nlohmann::json& property, const D_fct& p, const varox::CameraCapabilities& caps);

// Name of the location's property declared with `key` ("" when none).
std::string property_with_key(const EqFct& loc, std::string_view key);

}  // namespace camserver
