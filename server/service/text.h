// Text that comes from clients, files or the camera on its way to a reply or
// a log line: checked for valid UTF-8, or made safe to print.
#pragma once

#include <string>
#include <string_view>

namespace camserver {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// Valid UTF-8 without control characters (below U+0020, and U+007F): text
// that may stand in a log line as it is.
bool printable_text(std::string_view text);

// The text for a log line: control characters and bytes that are not valid
// UTF-8 are written as \xNN (a backslash as \\), so a client can neither
// break a line nor forge one.
std::string log_safe(std::string_view text);

}  // namespace camserver
