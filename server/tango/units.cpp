#include "units.h"

#include "property_meta.h"

namespace camtango {

// The service's units, with degrees Celsius in the ASCII spelling Tango
// clients expect.
std::string unit_of(const std::string& property) {
  std::string u = camserver::unit_of(property);
  return u == "°C" ? "degC" : u;
}

}  // namespace camtango
