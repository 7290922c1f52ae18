/*
 * Writes greyscale PNGs into a string and works out display limits from a histogram. Both encoders
 * end in encode_grey(), which drives libpng: the 16-bit one passes the caller's pixels straight
 * through, the 8-bit one first maps them through a table built from the limits.
 * percentile_limits() can supply those limits, but encode_png8() takes whatever pair it is given.
 */
#include "png_encode.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace camserver {

namespace {

struct Sink {
  std::string data;
};

void write_cb(png_structp png, png_bytep bytes, png_size_t n) {
  // The pointer given to png_set_write_fn comes back here; libpng calls this repeatedly with
  // successive pieces of the file.
  auto* s = static_cast<Sink*>(png_get_io_ptr(png));
  s->data.append(reinterpret_cast<const char*>(bytes), n);
}

// Nothing to flush in memory, but the function must exist: given null, libpng falls back to its
// stdio flush, which would take the Sink for a FILE.
void flush_cb(png_structp) {}

// Greyscale rows of `depth` bits, `stride` bytes apart, from `base`.
std::string encode_grey(const unsigned char* base, std::size_t stride, int width, int height, int depth, int level,
                        std::string* error) {
  if (!base || width <= 0 || height <= 0) {
    *error = "no image";
    return {};
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) {
    *error = "cannot create PNG writer";
    return {};
  }
  png_infop info = png_create_info_struct(png);
  auto sink = std::make_unique<Sink>();  // not modified itself after setjmp
  // Row pointers are prepared before setjmp so nothing with a destructor is
  // created between setjmp and a possible longjmp.
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  // The row pointers refer to the caller's pixels without copying them, so the pixels must outlive
  // png_write_image.
  for (int y = 0; y < height; ++y)
    rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(base + static_cast<std::size_t>(y) * stride);
  // libpng reports an error in the calls below by jumping back to this setjmp, which then returns
  // non-zero; cleanup and the message are therefore in one place.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    *error = "PNG encoding failed";
    return {};
  }
  png_set_write_fn(png, sink.get(), write_cb, flush_cb);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, std::clamp(level, 0, 9));
  // One cheap filter instead of trying all five on every row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, level <= 3 ? PNG_FILTER_SUB : PNG_ALL_FILTERS);
  png_write_info(png, info);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Transformations are set after png_write_info and before the first row. Samples of 8 bits have
  // no byte order to swap.
  if (depth == 16) png_set_swap(png);  // PNG stores 16-bit samples big-endian
#endif
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink->data);
}

}  // namespace

std::string encode_png16(const std::uint16_t* pixels, int width, int height, int level, std::string* error) {
  return encode_grey(reinterpret_cast<const unsigned char*>(pixels), static_cast<std::size_t>(width) * 2, width,
                     height, 16, level, error);
}

DisplayLimits percentile_limits(const std::uint16_t* pixels, std::size_t n, double low_pct, double high_pct) {
  if (n == 0) return {};
  const double low_p = std::clamp(low_pct, 0.0, 100.0);
  // Keeping the high percentage at or above the low one ensures that lo has been found by the time
  // the loop breaks at hi.
  const double high_p = std::clamp(high_pct, low_p, 100.0);
  std::vector<std::uint32_t> hist(65536, 0);
  for (std::size_t i = 0; i < n; ++i) ++hist[pixels[i]];
  // Number of pixels that must lie at or below a limit. With 100 pixels, 0.5 percent gives 1 and
  // 99.5 percent gives 100. The minimum of 1 makes 0 percent mean the smallest value present
  // instead of 0.
  const auto count_for = [n](double pct) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(pct / 100.0 * static_cast<double>(n))));
  };
  const std::uint64_t low_count = count_for(low_p), high_count = count_for(high_p);
  std::uint64_t acc = 0;
  int lo = -1, hi = -1;
  for (int v = 0; v < 65536; ++v) {
    acc += hist[static_cast<std::size_t>(v)];
    if (lo < 0 && acc >= low_count) lo = v;
    if (acc >= high_count) {
      hi = v;
      break;
    }
  }
  if (lo < 0) lo = 0;
  if (hi < 0) hi = 65535;
  // In a flat image both limits coincide: if all pixels are 700, the result is 700 and 701. At
  // 65535 hi becomes 65536, beyond the pixel range but fine for an int.
  if (hi <= lo) hi = lo + 1;
  return {lo, hi};
}

std::string encode_png8(const std::uint16_t* pixels, int width, int height, DisplayLimits limits, int level,
                        std::string* error) {
  if (!pixels || width <= 0 || height <= 0) {
    *error = "no image";
    return {};
  }
  // One table lookup a pixel.
  std::vector<std::uint8_t> lut(65536);
  const double span = std::max(limits.hi - limits.lo, 1);
  for (int v = 0; v < 65536; ++v) {
    // With limits 100 and 300, the value 200 gives 127.5 and is rounded to 128. Values outside the
    // limits fall below 0 or above 255 and are clamped before the cast.
    const double k = std::round((v - limits.lo) / span * 255.0);
    lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::clamp(k, 0.0, 255.0));
  }
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = lut[pixels[i]];
  return encode_grey(out.data(), static_cast<std::size_t>(width), width, height, 8, level, error);
}

}  // namespace camserver
