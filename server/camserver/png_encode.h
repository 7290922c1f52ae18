// Greyscale PNG of an image, in memory: the 16-bit counts as they are, or
// 8 bits scaled for display between two limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace camserver {

// zlib level of the image routes by default: viewing wants speed over size.
constexpr int kDefaultPngLevel = 1;

// Encodes width x height pixels (row by row, native byte order) at zlib
// `level` (0-9). Returns the PNG file contents; empty with a message in
// `error` on failure.
std::string encode_png16(const std::uint16_t* pixels, int width, int height, int level, std::string* error);

// The display limits the web page's automatic contrast takes: `lo` is the
// smallest value with at least low_pct percent of the pixels at or below it,
// `hi` the smallest with at least high_pct percent; hi > lo always.
struct DisplayLimits {
  int lo = 0, hi = 1;
};
constexpr double kAutoLowPercent = 0.5, kAutoHighPercent = 99.5;
DisplayLimits percentile_limits(const std::uint16_t* pixels, std::size_t n, double low_pct, double high_pct);

// 8-bit PNG: values at or below lo are 0, at or above hi 255, linear between.
std::string encode_png8(const std::uint16_t* pixels, int width, int height, DisplayLimits limits, int level,
                        std::string* error);

}  // namespace camserver
