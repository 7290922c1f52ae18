// The framework's side of change notification: the calls that put events into
// the subscriptions of varox/changes.h.
#pragma once

#include <string_view>

#include "varox/eq_data.h"

class D_fct;

namespace varox::detail {

// A client request wrote `property` with the value `requested`.
void note_client_write(const D_fct& property, const EqData& requested);
// `property` got a new value.
void note_in_force(D_fct& property);
// A pending request of `property` was withdrawn.
void note_withdrawn(D_fct& property);
// A line printed under `name` (normally a location name).
void note_line(std::string_view name, std::string_view text, unsigned flags);

}  // namespace varox::detail
