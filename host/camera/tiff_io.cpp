// 16-bit greyscale TIFF files for images, regions of interest and the
// calibration image, written and read with the TIFF library.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "frame_meta.h"
#include "image_writer.h"
#include "services.h"
#include "tiff_file.h"
#include "varox/camera_server.h"
#include "varox/printing.h"

namespace varox::detail {

// UTC with milliseconds, cut and not rounded: 1700000000123456 us gives "20231114T221320.123".
std::string file_time(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>((us / 1000) % 1000));
  return buf;
}

// Bad arguments return before anything is opened and without a message; later failures are printed
// under `who`. `written` is set only on success.
int write_tiff16(const std::string& who, const std::string& path, int width, int height,
                 const std::uint16_t* pixels, std::size_t row_stride, const std::string& description,
                 std::int64_t time_us, bool replace, std::string* written) {
  if (!pixels || width <= 0 || height <= 0 || row_stride < static_cast<std::size_t>(width)) return file_bad_argument;
  TiffTags tags;
  tags.description = description;
  tags.time_us = time_us;
  std::string error;
  PlacedFile file(path, replace);
  // The chain stops at the first failure, so commit() is reached only once the whole TIFF has been
  // put into the file.
  bool ok = file.open(&error) &&
            write_tiff_page_file(&file, width, height, pixels, row_stride, tags, nullptr, &error) &&
            file.commit(&error);
  if (!ok) {
    printftostderr(who, "%s", error.c_str());
    return file_write_failed;
  }
  if (written) *written = file.final_path();
  return file_ok;
}

// `width`, `height` and `pixels` are changed only on success.
bool read_tiff16(const std::string& who, const std::string& path, int* width, int* height,
                 std::vector<std::uint16_t>* pixels, bool quiet_if_missing) {
  // `quiet_if_missing` silences this check alone; a file that exists but cannot be read is still
  // reported.
  if (::access(path.c_str(), F_OK) != 0) {
    if (!quiet_if_missing) printftostderr(who, "cannot read %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // Holds the handle's error text, so it must outlive `tif`; each path below closes the handle
  // before returning.
  TiffMessages o;
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", o.opts);
  if (!tif) {
    printftostderr(who, "cannot read %s: %s", path.c_str(), o.error.c_str());
    return false;
  }
  std::uint32_t w = 0, h = 0;
  // A missing bit depth stays 0 and is refused below.
  std::uint16_t bps = 0, spp = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // At most 2^28 pixels, 512 MiB of samples: 16384 x 16384 just passes. The scanline size must be
  // exactly two bytes per pixel, because TIFFReadScanline fills `row` without knowing its length.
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
    // Rows are asked for in order; the first that fails ends the loop and the partial image is
    // dropped.
    ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
    if (ok) px.insert(px.end(), row.begin(), row.end());
  }
  TIFFClose(tif);
  if (!ok) {
    printftostderr(who, "cannot read %s: %s", path.c_str(), o.error.empty() ? "read error" : o.error.c_str());
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  // Hands the image over without copying; the caller's former contents are freed with `px`.
  pixels->swap(px);
  return true;
}

}  // namespace varox::detail
