// The configuration written back when the server stops.
#pragma once

#include <string>
#include <utility>
#include <vector>

class D_fct;

namespace camserver {

// `text` is a configuration as varox::config::write_file produces it (values
// in force). A client request a camera parameter has not applied yet is what
// the client asked for, so it replaces the value in force in the location's
// section. `props` lists the properties looked at, by location name.
std::string with_pending_requests(const std::string& text,
                                  const std::vector<std::pair<std::string, std::vector<D_fct*>>>& props);

}  // namespace camserver
