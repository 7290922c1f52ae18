// Units, display formats and change criteria of the property attributes.
#pragma once

#include <string>

namespace camtango {

// The service's unit of a property ("unit" of its description) in the
// spelling Tango clients expect: "s", "degC", "Hz", ...; "" for none.
std::string tango_unit(const std::string& service_unit);

// How a floating-point attribute is shown, by its unit: the display format
// (times to the microsecond, so that a 1 ms exposure does not show as 0) and
// the change criterion that matches it, so that a change event comes when the
// value shown changes and never for the same value again.
struct FloatDisplay {
  std::string format;      // printf style
  std::string abs_change;  // "" for none
  std::string rel_change;  // percent; "" for none
};
FloatDisplay float_display_of(const std::string& tango_unit);

}  // namespace camtango
