// The Tango state of a camera location, from its property values.
#pragma once

#include <tango.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace camtango {

// The properties the state is made of, by id (declared key or name, as in
// quality.h).
const std::vector<std::string>& state_properties();

struct StateView {
  nlohmann::json values;          // property id -> value (of state_properties())
  bool missing_triggers = false;  // the location reported that no trigger came
};

struct StateAnswer {
  Tango::DevState state = Tango::UNKNOWN;
  std::string reason;  // one sentence: why this state
};

// In this order: FAULT (camera lost: the last SDK call found no camera or an
// uninitialised one), OFF (switched off), INIT (bringing up
// or shutting down), ALARM (temperature drift, missing triggers), RUNNING
// (acquiring), ON (idle; the reason tells when it still cools toward the set
// point).
StateAnswer location_state(const StateView& v);

}  // namespace camtango
