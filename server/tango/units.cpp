#include "units.h"

#include <map>

#include "property_meta.h"

namespace camtango {

// The service's units, with degrees Celsius in the ASCII spelling Tango
// clients expect.
std::string unit_of(const std::string& property) {
  std::string u = camserver::unit_of(property);
  return u == "°C" ? "degC" : u;
}

FloatDisplay float_display_of(const std::string& property) {
  static const std::map<std::string, FloatDisplay> by_unit = {
      {"s", {"%.6f", "1e-06", ""}},
      {"ns", {"%.1f", "0.1", ""}},
      {"degC", {"%.2f", "0.01", ""}},
      {"Hz", {"%.3f", "0.001", ""}},
  };
  auto it = by_unit.find(unit_of(property));
  return it == by_unit.end() ? FloatDisplay{"%.6g", "", "0.0001"} : it->second;  // six significant digits
}

}  // namespace camtango
