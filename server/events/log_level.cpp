#include "log_level.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace camserver::events {

namespace {

struct Marker {
  const char* words;  // lower case
  Level level;
};

// First match wins: the failure markers come before the softer ones, so that
// "Not supported ... Error: ..." is an error.
constexpr Marker kMarkers[] = {
    {"error", Level::error},
    {"failed", Level::error},
    {"failure", Level::error},
    {"cannot", Level::error},
    {"can't", Level::error},
    {"unable to", Level::error},
    {"did not end", Level::error},
    {"not finished", Level::error},
    {"warning", Level::warning},
    {"not supported", Level::warning},
    {"not available", Level::warning},
    {"out of limit", Level::warning},
    {"out of range", Level::warning},
    {"out of bounds", Level::warning},
    {"refused", Level::warning},
    {"time-out", Level::warning},
    {"timeout", Level::warning},
    {"timed out", Level::warning},
    {"drift", Level::warning},
    {"missed", Level::warning},
    {"lost", Level::warning},
};

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warning:
      return "warning";
    case Level::info:
      break;
  }
  return "info";
}

Level level_of(std::string_view line) {
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A change-log line quotes values and client names: its level is info
  // whatever they say.
  if (lower.find(" changed from ") != std::string::npos) return Level::info;
  for (const Marker& m : kMarkers)
    if (lower.find(m.words) != std::string::npos) return m.level;
  return Level::info;
}

}  // namespace camserver::events
