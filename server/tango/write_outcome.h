// What became of a request a Tango client wrote: put in force, or withdrawn
// by the camera with the line it printed, judged from the location's change
// notifications that follow the write.
#pragma once

#include <string>

#include "varox/changes.h"

namespace camtango {

enum class Outcome { pending, in_force, withdrawn };

class OutcomeWatch {
 public:
  explicit OutcomeWatch(std::string property) : property_(std::move(property)) {}
  // Takes the notifications in order; true once the outcome is known.
  bool see(const varox::ChangeEvent& ev);
  Outcome outcome() const { return outcome_; }
  // The camera's reason for a withdrawal: the last line the location printed
  // before it (change-log lines left out); "" when it printed none.
  const std::string& reason() const { return reason_; }

 private:
  std::string property_;
  std::string last_line_;
  std::string reason_;
  Outcome outcome_ = Outcome::pending;
};

// Flag of a printed line that is a change-log line ("X changed from ... by ...").
inline constexpr unsigned kChangeLogLine = 1u << 31;

}  // namespace camtango
