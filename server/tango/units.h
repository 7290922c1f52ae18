// Units, display formats and change criteria of the property attributes.
#pragma once

#include <string>

namespace camtango {

// The property's unit as Tango clients show it ("s", "degC", "Hz", ...; "").
std::string unit_of(const std::string& property);

// How a floating-point attribute is shown, by its unit: the display format
// (times to the microsecond, so that a 1 ms exposure does not show as 0) and
// the change criterion that matches it, so that a change event comes when the
// value shown changes and never for the same value again.
struct FloatDisplay {
  std::string format;      // printf style
  std::string abs_change;  // "" for none
  std::string rel_change;  // percent; "" for none
};
FloatDisplay float_display_of(const std::string& property);

}  // namespace camtango
