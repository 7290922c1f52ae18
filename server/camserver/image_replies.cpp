/*
 * Turns a published image into an HTTP reply. image_reply() chooses between raw counts, built at
 * once, and PNG, encoded either at once or in a closure left to the transport. Successful image
 * replies carry the same describing headers from set_image_headers(). The shared pointer to the
 * image travels with a raw view or a closure, so the pixels outlive the call.
 */
#include "image_replies.h"

#include <bit>
#include <cstdint>

#include "api_replies.h"

namespace camserver {

namespace {

struct FormatName {
  const char* name;
  ImageFormat format;
};
// parse_image_format() accepts exactly these spellings, case included. A new format needs an entry
// here and a branch in png_reply(), which encodes anything but png8 as 16-bit.
constexpr FormatName kFormats[] = {{"raw", ImageFormat::raw}, {"png", ImageFormat::png}, {"png8", ImageFormat::png8}};

void set_image_headers(camhttp::Reply& r, const varox::LatestImage& img) {
  r.set_header("X-Seq", std::to_string(img.seq));
  r.set_header("X-Width", std::to_string(img.width));
  r.set_header("X-Height", std::to_string(img.height));
  r.set_header("X-Frame", std::to_string(img.frame));
  r.set_header("X-Event", std::to_string(img.event));
  // 1: corrected in software (CORR.USE live), not as read.
  r.set_header("X-Corrected", img.corrected ? "1" : "0");
  // Clock time of publication (microseconds since the epoch on the server's
  // clock), for measuring how long an image takes to reach a client.
  r.set_header("X-Publish-Us", std::to_string(img.publish_us));
  r.set_header("Cache-Control", "no-store");
}

camhttp::Reply raw_reply(std::shared_ptr<const varox::LatestImage> frame, std::size_t n) {
  camhttp::Reply r;
  r.content_type = "application/octet-stream";
  r.set_header("X-Byte-Order", "little-endian");
  if constexpr (std::endian::native == std::endian::little) {
    // The view must be taken before the pointer is moved into `owner`, since `frame` is null
    // afterwards. The owner then keeps the viewed pixels alive.
    r.view = std::string_view(reinterpret_cast<const char*>(frame->pixels.data()), n * 2);
    r.owner = std::move(frame);
  } else {
    r.body.resize(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t v = frame->pixels[i];
      // Low byte first: 0x1234 is sent as 0x34, 0x12.
      r.body[2 * i] = static_cast<char>(v & 0xff);
      r.body[2 * i + 1] = static_cast<char>(v >> 8);
    }
  }
  return r;
}

camhttp::Reply png_reply(const varox::LatestImage& img, ImageFormat format, int level) {
  std::string err;
  camhttp::Reply r;
  const std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  if (format == ImageFormat::png8) {
    const DisplayLimits lim = percentile_limits(img.pixels.data(), n, kAutoLowPercent, kAutoHighPercent);
    r.body = encode_png8(img.pixels.data(), img.width, img.height, lim, level, &err);
    r.set_header("X-Scale-Low", std::to_string(lim.lo));
    r.set_header("X-Scale-High", std::to_string(lim.hi));
  } else {
    r.body = encode_png16(img.pixels.data(), img.width, img.height, level, &err);
  }
  // An empty body is how a failed encoding shows; the scale headers set above are dropped with
  // this reply.
  if (r.body.empty()) return error_reply(500, err);
  r.content_type = "image/png";
  return r;
}

// The headers go on whatever reply the body work gives (an error keeps its own).
camhttp::Reply with_image_headers(camhttp::Reply r, const varox::LatestImage& img) {
  if (r.status == 200) set_image_headers(r, img);
  return r;
}

}  // namespace

std::optional<ImageFormat> parse_image_format(const std::string& text) {
  for (const FormatName& f : kFormats)
    if (text == f.name) return f.format;
  return std::nullopt;
}

camhttp::Reply image_reply(std::shared_ptr<const varox::LatestImage> frame, ImageFormat format, int png_level,
                           bool offload_encoding) {
  const std::size_t n = static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height);
  if (format == ImageFormat::raw) {
    // raw_reply() gets its own copy of the pointer, so this reference stays valid for the headers.
    const varox::LatestImage& img = *frame;
    camhttp::Reply r = raw_reply(frame, n);
    set_image_headers(r, img);
    return r;
  }
  if (!offload_encoding) return with_image_headers(png_reply(*frame, format, png_level), *frame);
  camhttp::Reply r;
  // The outer reply only carries the closure. The image headers are set inside it, because only
  // there is it known whether the encoding succeeded.
  r.offload = [frame = std::move(frame), format, png_level] {
    return with_image_headers(png_reply(*frame, format, png_level), *frame);
  };
  return r;
}

camhttp::Reply no_newer_image_reply(std::uint64_t latest_seq) {
  camhttp::Reply r;
  r.status = 204;
  // Tells the client the newest publication although no image is sent.
  r.set_header("X-Seq", std::to_string(latest_seq));
  r.set_header("Cache-Control", "no-store");
  return r;
}

}  // namespace camserver
