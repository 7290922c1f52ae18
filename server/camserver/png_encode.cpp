#include "png_encode.h"

#include <png.h>

#include <memory>
#include <vector>

namespace camserver {

namespace {

struct Sink {
  std::string data;
};

void write_cb(png_structp png, png_bytep bytes, png_size_t n) {
  auto* s = static_cast<Sink*>(png_get_io_ptr(png));
  s->data.append(reinterpret_cast<const char*>(bytes), n);
}

void flush_cb(png_structp) {}

}  // namespace

std::string encode_png16(const std::uint16_t* pixels, int width, int height, std::string* error) {
  if (!pixels || width <= 0 || height <= 0) {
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
  for (int y = 0; y < height; ++y)
    rows[static_cast<std::size_t>(y)] = reinterpret_cast<png_bytep>(
        const_cast<std::uint16_t*>(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width)));
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    *error = "PNG encoding failed";
    return {};
  }
  png_set_write_fn(png, sink.get(), write_cb, flush_cb);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);  // viewing: speed over size
  png_write_info(png, info);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  png_set_swap(png);  // PNG stores 16-bit samples big-endian
#endif
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink->data);
}

}  // namespace camserver
