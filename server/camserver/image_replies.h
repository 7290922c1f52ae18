// Replies of the image route: the newest image as raw little-endian 16-bit
// counts sent straight from the shared image, as a 16-bit PNG, or as an
// 8-bit PNG scaled for display with the web page's automatic contrast.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "message.h"
#include "png_encode.h"
#include "varox/bcam_base.h"

namespace camserver {

enum class ImageFormat { raw, png, png8 };

// "raw", "png", "png8"; nothing for any other text.
std::optional<ImageFormat> parse_image_format(const std::string& text);

// The reply for `frame` (never null). Raw bodies are the frame's own bytes on
// a little-endian host (no copy); PNG bodies are encoded at zlib `png_level`.
// With `offload_encoding`, PNG work is left to the transport's offload pool.
camhttp::Reply image_reply(std::shared_ptr<const varox::LatestImage> frame, ImageFormat format, int png_level,
                           bool offload_encoding);

// The reply when no newer image came within the wait: 204 and the newest
// publication number.
camhttp::Reply no_newer_image_reply(std::uint64_t latest_seq);

}  // namespace camserver
