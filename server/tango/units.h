// Units of the properties that have one (Tango's "unit" attribute property).
#pragma once

#include <string>

namespace camtango {

// "s", "degC", "Hz", ...; "" when the property has no known unit.
std::string unit_of(const std::string& property);

}  // namespace camtango
