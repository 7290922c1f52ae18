/*
 * Runs a table of camera steps in order, skipping those that do not apply to the camera; a failing
 * step is counted and, given a text, reported, but the following steps still run.
 */
#include "core/steps.h"

namespace quorin {

namespace {

bool applies(const EqFctQuorin& q, When when) {
  switch (when) {
    case When::always:
      return true;
    case When::intensified:
      return q.family().intensified;
    case When::vs_amplitude:
      return q.has_set_function(AC_SETFUNCTION_VSAMPLITUDE);
  }
  return false;
}

}  // namespace

int run_steps(EqFctQuorin& q, std::span<const Step> steps) {
  int failures = 0;
  for (const Step& step : steps) {
    if (!applies(q, step.when) || !step.run(q)) continue;
    ++failures;
    if (step.text != nullptr) q.verify(1, step.text);
  }
  return failures;
}

}  // namespace quorin
