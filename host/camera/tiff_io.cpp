// 16-bit greyscale TIFF files for images, regions of interest and the
// calibration image: formed by encode_tiff16 (tiff_pages.cpp), read with the
// TIFF library.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "frame_meta.h"
#include "image_writer.h"
#include "services.h"
#include "varox/camera_server.h"
#include "varox/printing.h"

namespace varox::detail {
namespace {

struct TiffErrors {
  std::string text;
};

int collect_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* e = static_cast<TiffErrors*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (e->text.empty()) e->text = std::string(module ? module : "tiff") + ": " + buf;
  return 1;  // handled: nothing printed by the library itself
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Options {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TiffErrors errors;
  Options() {
    if (opts) {
      TIFFOpenOptionsSetErrorHandlerExtR(opts, collect_error, &errors);
      TIFFOpenOptionsSetWarningHandlerExtR(opts, ignore_warning, &errors);
    }
  }
  ~Options() {
    if (opts) TIFFOpenOptionsFree(opts);
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
};

}  // namespace

std::string file_time(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>((us / 1000) % 1000));
  return buf;
}

int write_tiff16(const std::string& who, const std::string& path, int width, int height,
                 const std::uint16_t* pixels, std::size_t row_stride, const std::string& description,
                 std::int64_t time_us, bool replace, std::string* written) {
  if (!pixels || width <= 0 || height <= 0 || row_stride < static_cast<std::size_t>(width)) return file_bad_argument;
  TiffTags tags;
  tags.description = description;
  tags.time_us = time_us;
  std::vector<std::uint8_t> bytes;
  std::string error;
  PlacedFile file(path, replace);
  bool ok = encode_tiff16(width, height, pixels, row_stride, tags, &bytes, &error) && file.open(&error) &&
            file.write_all(bytes.data(), bytes.size(), &error) && file.commit(&error);
  if (!ok) {
    printftostderr(who, "%s", error.c_str());
    return file_write_failed;
  }
  if (written) *written = file.final_path();
  return file_ok;
}

bool read_tiff16(const std::string& who, const std::string& path, int* width, int* height,
                 std::vector<std::uint16_t>* pixels, bool quiet_if_missing) {
  if (::access(path.c_str(), F_OK) != 0) {
    if (!quiet_if_missing) printftostderr(who, "cannot read %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  Options o;
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", o.opts);
  if (!tif) {
    printftostderr(who, "cannot read %s: %s", path.c_str(), o.errors.text.c_str());
    return false;
  }
  std::uint32_t w = 0, h = 0;
  std::uint16_t bps = 0, spp = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  bool ok = bps == 16 && spp == 1 && planar == PLANARCONFIG_CONTIG && w > 0 && h > 0 && w <= 65535 && h <= 65535 &&
            static_cast<std::uint64_t>(w) * h <= (1ull << 28) &&
            TIFFScanlineSize64(tif) == static_cast<std::uint64_t>(w) * 2;
  if (!ok) {
    TIFFClose(tif);
    printftostderr(who, "%s is not a 16-bit greyscale image (%u x %u, %u bits, %u samples)", path.c_str(), w, h,
                   bps, spp);
    return false;
  }
  // The image grows row by row as rows are read: a header that claims a
  // large image in a small or broken file fails at its first missing row
  // instead of having the whole image allocated first.
  std::vector<std::uint16_t> px;
  std::vector<std::uint16_t> row(w);
  for (std::uint32_t y = 0; ok && y < h; ++y) {
    ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
    if (ok) px.insert(px.end(), row.begin(), row.end());
  }
  TIFFClose(tif);
  if (!ok) {
    printftostderr(who, "cannot read %s: %s", path.c_str(), o.errors.text.empty() ? "read error" : o.errors.text.c_str());
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  pixels->swap(px);
  return true;
}

}  // namespace varox::detail
