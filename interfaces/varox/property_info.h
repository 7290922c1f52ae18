// What the layers above a location know of a property besides its value:
// declared once by the property's owner (the camera class for its own
// properties, the camera base for the host's), and read by the service, the
// front ends, frame metadata and the configuration reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class EqFct;

namespace varox {

// How a property's value goes into frame metadata.
enum class MetaType : std::uint8_t {
  none,     // not in frame metadata
  number,   // a float: the shortest decimal that reads back to the value in force
  integer,  // a whole number
  text,     // a text
};

// The two capability masks a camera reports (its set functions and its
// features); what a property needs of them is declared with the property.
struct CameraCapabilities {
  bool known = false;  // false until the camera is up and has reported them
  std::uint32_t set_functions = 0;
  std::uint32_t features = 0;
  // The camera library counts the frames the camera acquired (an optional call).
  bool frame_count = true;
};

struct PropertyInfo {
  const char* unit = "";   // of its numbers: "s", "°C", "Hz", ...; "" for none
  const char* group = "";  // display group: acquisition, geometry, readout, trigger, cooling, intensifier, status
  bool setting = false;    // a setting a client writes, else a reading (or a command)
  // The camera must have any bit of each non-zero mask, or the property's
  // feature is missing (its writes are withdrawn, its values meaningless).
  std::uint32_t needs_set_functions = 0;
  std::uint32_t needs_features = 0;
  // Key under which the value goes into frame metadata and by which other
  // layers find the property ("" for none), and its type there.
  const char* key = "";
  MetaType meta = MetaType::none;
  const char* format = "";  // printf display format for clients ("%.3f"), "" for their default
  bool needs_frame_count = false;  // needs the camera library's frame count
};

// Whether the camera has what the property needs; nullopt while the
// capabilities are not known. A property that needs nothing is supported.
inline std::optional<bool> supported(const PropertyInfo& info, const CameraCapabilities& caps) {
  if (!caps.known) return std::nullopt;
  const bool set_ok = info.needs_set_functions == 0 || (caps.set_functions & info.needs_set_functions) != 0;
  const bool feat_ok = info.needs_features == 0 || (caps.features & info.needs_features) != 0;
  return set_ok && feat_ok && (!info.needs_frame_count || caps.frame_count);
}

// A property declaration of a table: the property's name and what is known of it.
struct PropertyDeclaration {
  std::string_view name;
  PropertyInfo info;
};

// Gives each property of `location` named in `table` its declaration; the
// names of rows without such a property are returned.
std::vector<std::string_view> declare_properties(EqFct& location, std::span<const PropertyDeclaration> table);

// The name of the location's property declared with `key` ("" when none):
// how layers above a camera class find one of its values.
std::string name_with_key(const EqFct& location, std::string_view key);

}  // namespace varox
