// Step tables: the bring-up sequence and the settings cycle (quorin::Step,
// eq_quorin.h) run their steps in a fixed order from a table.
#pragma once

#include <span>

#include "eq_quorin.h"

namespace quorin {

// Runs the steps that apply to the camera in table order. A failing step with
// a text prints "<text> failed: <status text>". Returns the number of failed
// steps.
int run_steps(EqFctQuorin& q, std::span<const Step> steps);

}  // namespace quorin
