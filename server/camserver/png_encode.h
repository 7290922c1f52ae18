// 16-bit greyscale PNG of an image, in memory.
#pragma once

#include <cstdint>
#include <string>

namespace camserver {

// Encodes width x height pixels (row by row, native byte order). Returns the
// PNG file contents; empty with a message in `error` on failure.
std::string encode_png16(const std::uint16_t* pixels, int width, int height, std::string* error);

}  // namespace camserver
