// The level of a diagnostic line, read from its wording.
#pragma once

#include <string_view>

namespace camserver::events {

enum class Level { info, warning, error };

const char* level_name(Level level);

// error when the line reports a failure ("Error:", "failed", "cannot", ...),
// warning when it reports something refused or degraded ("Not supported",
// "out of limit", "warning", ...), otherwise info.
Level level_of(std::string_view line);

}  // namespace camserver::events
