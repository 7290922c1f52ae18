// What the API tells of a property besides its value: the unit of its
// numbers, and whether the camera has the feature behind it. The latter is
// read from the capability masks a camera location publishes
// (FEATURES.AVAILABLE, SETFUNC.AVAILABLE): a property of a feature the camera
// lacks is refused by the camera whatever a client writes. FRAMES.LOST needs
// an optional call of the camera library; its value -1 says the call is missing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class D_fct;

namespace camserver {

// "s", "°C", "Hz", ...; "" when the property has no unit.
std::string unit_of(std::string_view property);

// The capability masks of a camera location, known once the camera is up.
struct CameraCapabilities {
  bool known = false;
  std::uint32_t set_functions = 0;
  std::uint32_t features = 0;
  // The camera library counts the frames the camera acquired (FRAMES.LOST
  // reads -1, unknown, when it cannot).
  bool frame_count = true;
};

// The masks from a location's property list. Unknown without them, while both
// are still 0, and while the camera is not up: bring-up publishes one mask
// after the other, and a reader in between would see a feature missing.
CameraCapabilities capabilities_from(const std::vector<D_fct*>& properties, bool camera_up);

// Whether the camera has what the property needs; nullopt while that is not
// known. Properties that need nothing particular are supported.
std::optional<bool> supported(std::string_view property, const CameraCapabilities& caps);

// Adds "unit" (when there is one) and "supported" (when known) to a
// property's JSON object.
void add_property_meta(nlohmann::json& property, const CameraCapabilities& caps);

}  // namespace camserver
