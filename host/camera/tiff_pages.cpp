// 16-bit greyscale TIFF pages formed in memory: a directory of the standard
// tags, their values and one uncompressed strip, little-endian, for any
// offset in a file, so that pages are appended to a multi-page file as they
// are formed, and a single-page file is the header and one page.
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>

#include "frame_meta.h"
#include "image_writer.h"

namespace varox::detail {

namespace {

constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFull;  // TIFF's offsets are 32 bits
enum : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A directory entry with its value bytes (in the entry when they fit in 4).
struct Field {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;
};

Field number(std::uint16_t tag, std::uint16_t type, std::uint32_t v) {
  Field f{tag, type, 1, std::vector<std::uint8_t>(type == kShort ? 2 : 4)};
  if (type == kShort)
    put16(f.value.data(), static_cast<std::uint16_t>(v));
  else
    put32(f.value.data(), v);
  return f;
}

Field text(std::uint16_t tag, const std::string& s) {
  const char* c = s.c_str();  // up to a NUL the text may hold
  const std::size_t n = std::strlen(c) + 1;
  return Field{tag, kAscii, static_cast<std::uint32_t>(n), std::vector<std::uint8_t>(c, c + n)};
}

// A positive number as a fraction with a power-of-ten denominator.
Field rational(std::uint16_t tag, double v) {
  std::uint32_t den = 1;
  while (den < 1000000 && v * den * 10 < 4.0e9) den *= 10;
  Field f{tag, kRational, 1, std::vector<std::uint8_t>(8)};
  put32(f.value.data(), static_cast<std::uint32_t>(std::lround(v * den)));
  put32(f.value.data() + 4, den);
  return f;
}

std::string tiff_datetime(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
  return buf;
}

// The page's fields in tag order; the strip's offset (entry `strip_at`) is set once laid out.
std::vector<Field> page_fields(int width, int height, const TiffTags& tags, std::size_t* strip_at) {
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  std::vector<Field> f = {number(256, kLong, w),      number(257, kLong, h),
                          number(258, kShort, 16),    number(259, kShort, 1),  // no compression
                          number(262, kShort, 1),                              // black is zero
                          text(270, tags.description)};
  if (!tags.make.empty()) f.push_back(text(271, tags.make));
  if (!tags.model.empty()) f.push_back(text(272, tags.model));
  *strip_at = f.size();
  f.push_back(number(273, kLong, 0));
  f.push_back(number(277, kShort, 1));
  f.push_back(number(278, kLong, h));
  f.push_back(number(279, kLong, w * h * 2));
  const bool resolution = tags.x_resolution > 0 && tags.y_resolution > 0;
  if (resolution) {
    f.push_back(rational(282, tags.x_resolution));
    f.push_back(rational(283, tags.y_resolution));
  }
  f.push_back(number(284, kShort, 1));                  // one plane
  if (resolution) f.push_back(number(296, kShort, 3));  // per centimetre
  f.push_back(text(305, software_version()));
  f.push_back(text(306, tiff_datetime(tags.time_us)));
  f.push_back(number(339, kShort, 1));  // unsigned integers
  return f;
}

// The rows of the image, as little-endian 16-bit values, at `to`.
void put_pixels(std::uint8_t* to, int width, int height, const std::uint16_t* pixels, std::size_t row_stride) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 2;
  for (int y = 0; y < height; ++y) {
    const std::uint16_t* row = pixels + static_cast<std::size_t>(y) * row_stride;
    std::uint8_t* out = to + static_cast<std::size_t>(y) * row_bytes;
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(out, row, row_bytes);
    else
      for (int x = 0; x < width; ++x) put16(out + 2 * x, row[x]);
  }
}

}  // namespace

bool append_tiff_page(int width, int height, const std::uint16_t* pixels, std::size_t row_stride, const TiffTags& tags,
                      std::uint64_t at, std::vector<std::uint8_t>* out, TiffPage* page, std::string* error) {
  if (!pixels || width <= 0 || height <= 0 || row_stride < static_cast<std::size_t>(width)) {
    *error = "no image to write";
    return false;
  }
  std::size_t strip_entry = 0;
  std::vector<Field> fields = page_fields(width, height, tags, &strip_entry);
  // Laid out: the directory, the values that do not fit in their entries, the strip.
  const std::uint64_t dir_bytes = 2 + 12 * fields.size() + 4;
  std::uint64_t end = at + dir_bytes;
  std::vector<std::uint64_t> value_at(fields.size(), 0);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].value.size() > 4) {
      value_at[i] = end;
      end += (fields[i].value.size() + 1) & ~std::uint64_t{1};
    }
  const std::uint64_t strip = end, strip_bytes = static_cast<std::uint64_t>(width) * height * 2;
  end += (strip_bytes + 1) & ~std::uint64_t{1};
  if (end > kMaxOffset) {
    *error = "the page would end past 4 GiB, beyond TIFF's offsets";
    return false;
  }
  put32(fields[strip_entry].value.data(), static_cast<std::uint32_t>(strip));
  const std::size_t base = out->size();
  out->resize(base + (end - at), 0);
  std::uint8_t* p = out->data() + base - at;  // p[x]: the byte at file offset x
  put16(p + at, static_cast<std::uint16_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint8_t* e = p + at + 2 + 12 * i;
    put16(e, fields[i].tag);
    put16(e + 2, fields[i].type);
    put32(e + 4, fields[i].count);
    if (value_at[i]) {
      put32(e + 8, static_cast<std::uint32_t>(value_at[i]));
      std::memcpy(p + value_at[i], fields[i].value.data(), fields[i].value.size());
    } else {
      std::memcpy(e + 8, fields[i].value.data(), fields[i].value.size());
    }
  }
  put_pixels(p + strip, width, height, pixels, row_stride);
  page->ifd = at;
  page->next = at + dir_bytes - 4;  // left 0: no next page
  return true;
}

bool encode_tiff16(int width, int height, const std::uint16_t* pixels, std::size_t row_stride, const TiffTags& tags,
                   std::vector<std::uint8_t>* out, std::string* error) {
  out->assign({'I', 'I', 42, 0, 0, 0, 0, 0});
  TiffPage page;
  if (!append_tiff_page(width, height, pixels, row_stride, tags, 8, out, &page, error)) return false;
  put32(out->data() + 4, static_cast<std::uint32_t>(page.ifd));
  return true;
}

}  // namespace varox::detail
