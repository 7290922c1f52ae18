/*
 * Adds to a property's JSON what its declaration says, and judges support against the location's
 * capability masks.
 */
#include "property_meta.h"

#include "varox/bcam_base.h"

namespace camserver {

varox::CameraCapabilities capabilities_of(const EqFct& loc) {
  const auto* cam = dynamic_cast<const bcam_base*>(&loc);
  return cam ? cam->capabilities() : varox::CameraCapabilities{};
}

void add_property_meta(nlohmann::json& property, const D_fct& p, const varox::CameraCapabilities& caps) {
  const varox::PropertyInfo& info = p.info();
  // The texts are C strings tested by their first character: they must not be null, and an empty
  // one leaves its key out.
  if (*info.unit) property["unit"] = info.unit;
  if (*info.group) {  // declared
    property["group"] = info.group;
    property["setting"] = info.setting;
  }
  if (*info.format) property["format"] = info.format;
  if (*info.key) property["key"] = info.key;
  if (std::optional<bool> s = varox::supported(info, caps)) property["supported"] = *s;
}

std::string property_with_key(const EqFct& loc, std::string_view key) { return varox::name_with_key(loc, key); }

}  // namespace camserver
