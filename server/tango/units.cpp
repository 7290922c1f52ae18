#include "units.h"

#include <map>

namespace camtango {

// Degrees Celsius in the ASCII spelling Tango clients expect.
std::string tango_unit(const std::string& service_unit) { return service_unit == "°C" ? "degC" : service_unit; }

FloatDisplay float_display_of(const std::string& unit) {
  static const std::map<std::string, FloatDisplay> by_unit = {
      {"s", {"%.6f", "1e-06", ""}},
      {"ns", {"%.1f", "0.1", ""}},
      {"degC", {"%.2f", "0.01", ""}},
      {"Hz", {"%.3f", "0.001", ""}},
  };
  auto it = by_unit.find(unit);
  return it == by_unit.end() ? FloatDisplay{"%.6g", "", "0.0001"} : it->second;  // six significant digits
}

}  // namespace camtango
