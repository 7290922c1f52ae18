/*
 * Decides what became of one written property from a stream of change events, remembering the
 * latest printed line in case a withdrawal needs a reason.
 */
#include "write_outcome.h"

namespace camtango {

bool OutcomeWatch::see(const varox::ChangeEvent& ev) {
  // Once settled, later events change nothing.
  if (outcome_ != Outcome::pending) return true;
  if (ev.kind == varox::ChangeKind::line) {
    if (!(ev.flags & kChangeLogLine)) last_line_ = ev.text;
    return false;
  }
  if (ev.property != property_) return false;
  if (ev.kind == varox::ChangeKind::in_force) {
    outcome_ = Outcome::in_force;
  } else if (ev.kind == varox::ChangeKind::withdrawn) {
    outcome_ = Outcome::withdrawn;
    reason_ = last_line_;
  }
  return outcome_ != Outcome::pending;
}

}  // namespace camtango
