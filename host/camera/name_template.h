// File-name templates: "run{run}/{location}_{frame}_{utc}" and the like. A
// template names a path below the location's data directory; it cannot leave it.
#pragma once

#include <string>
#include <string_view>

#include "varox/frame.h"

namespace varox::detail {

// The default of FILE.NAME.
inline constexpr const char* kDefaultNameTemplate = "run{run}/{location}_{frame}_{utc}";

// False with a reason when `tmpl` is not a usable template: a field other than
// {location} {run} {frame} {index} {event} {utc} {start} {file}, an unclosed brace, an
// absolute path, a "." or ".." component, an empty component or a control character.
bool check_name_template(std::string_view tmpl, std::string* error);

// The relative path (without extension) a checked template gives for a frame:
// run 4 digits, frame and index 8 digits, utc and start as "YYYYMMDDTHHMMSS.mmm";
// {file} stays as it is for the writer (series_file_base()).
std::string expand_name_template(std::string_view tmpl, const FrameMeta& meta);

}  // namespace varox::detail
