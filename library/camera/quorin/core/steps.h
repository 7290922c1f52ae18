// Step tables: the bring-up sequence and the settings cycle run their steps
// in a fixed order from a table.
#pragma once

#include <span>

#include "eq_quorin.h"

namespace quorin {

// Which cameras a step runs on.
enum class When {
  always,
  intensified,   // only on an intensified camera
  vs_amplitude,  // only when the camera can set the vertical clock amplitude
};

struct Step {
  bool (*run)(EqFctQuorin&);  // true: the step failed
  const char* text;           // call text of the failure line; null: no line
  When when = When::always;
};

// A member operation as a step.
template <bool (EqFctQuorin::*Operation)()>
bool call(EqFctQuorin& q) {
  return (q.*Operation)();
}

// Runs the steps that apply to the camera in table order. A failing step with
// a text prints "<text> failed: <status text>". Returns the number of failed
// steps.
int run_steps(EqFctQuorin& q, std::span<const Step> steps);

}  // namespace quorin
