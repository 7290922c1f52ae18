// The table of file formats: filled at load time by each format's own file
// (host/camera/formats/), read by the file writer and FILE.FORMAT.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "image_writer.h"

namespace varox::detail {

namespace {

struct Registry {
  std::mutex mx;
  std::vector<ImageFormat> formats;  // sorted by name
};

// Built on first use, so registrations from other files' static
// initialisation find it whatever the order of those files.
Registry& registry() {
  static Registry r;
  return r;
}

// The caller must hold r.mx and use the result only under it: the pointer goes into the vector,
// where a later insertion can move the entries.
const ImageFormat* find(Registry& r, std::string_view name) {
  for (const ImageFormat& f : r.formats)
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace

bool register_image_format(const ImageFormat& format) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mx);
  // The null name is ruled out before find() compares it. For a duplicate name the format
  // registered first stays.
  if (!format.name || !format.make || find(r, format.name)) return false;
  // Inserting at the lower bound keeps the vector sorted, which gives image_writer_formats() its
  // order without a sort.
  auto at =
      std::lower_bound(r.formats.begin(), r.formats.end(), format,
                       [](const ImageFormat& a, const ImageFormat& b) { return std::strcmp(a.name, b.name) < 0; });
  r.formats.insert(at, format);
  return true;
}

std::unique_ptr<ImageWriter> make_image_writer(std::string_view format) {
  Registry& r = registry();
  // Only the function pointer leaves the lock, so the writer is made without holding up other
  // users of the table.
  std::unique_ptr<ImageWriter> (*make)() = nullptr;
  {
    std::lock_guard<std::mutex> lk(r.mx);
    if (const ImageFormat* f = find(r, format)) make = f->make;
  }
  return make ? make() : nullptr;
}

bool image_format_known(std::string_view format) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mx);
  return find(r, format) != nullptr;
}

RunCounts run_counts(const SeriesInfo& series, const WriteResult& in_progress) {
  // The caller's counts end before the call in progress, so its frames are added here: 10 written
  // before and 3 settled now give 13. The dropped count passes through unchanged.
  RunCounts c = series.counts ? series.counts() : RunCounts{};
  c.written += in_progress.settled;
  c.errors += in_progress.lost;
  return c;
}

std::string series_file_base(const std::string& base, std::uint64_t n, bool numbered) {
  char digits[24];
  // Four digits are a minimum: 7 gives "0007" and 12345 stays whole. The buffer has room for the
  // 20 digits of the largest 64-bit number.
  std::snprintf(digits, sizeof digits, "%04" PRIu64, n);
  static constexpr std::string_view field = "{file}";
  std::string out = base;
  bool found = false;
  for (std::size_t at = out.find(field); at != std::string::npos; at = out.find(field, at)) {
    out.replace(at, field.size(), digits);
    // The search goes on behind the inserted digits, so every "{file}" is replaced, each with the
    // same number.
    at += std::strlen(digits);
    found = true;
  }
  // With n = 7, "a" becomes "a_0007" when numbered and stays "a" otherwise; "a_{file}" gives
  // "a_0007" either way.
  if (!found && numbered) out += std::string("_") + digits;
  return out;
}

std::vector<std::string> image_writer_formats() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mx);
  std::vector<std::string> names;
  for (const ImageFormat& f : r.formats) names.emplace_back(f.name);
  return names;
}

}  // namespace varox::detail
