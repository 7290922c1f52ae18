// Markdown description of the property set of a location.
#pragma once

#include <iosfwd>

class EqFct;

namespace camserver {

// One table row per property: name, kind, bounds, writable, default value
// and description, in registration order.
void describe_location(EqFct& location, int fct_code, std::ostream& out);

}  // namespace camserver
