// 16-bit greyscale TIFF files for images, regions of interest and the
// calibration image.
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

// Holds the first error message the TIFF library reports for one handle. collect_error() gets its
// address as the user pointer.
struct TiffErrors {
  std::string text;
};

// Keeps only the first message, since later errors are often consequences of it and the callers
// print a single line. Longer texts are cut to fit the 512-byte buffer. A null module name becomes
// "tiff".
int collect_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* e = static_cast<TiffErrors*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (e->text.empty()) e->text = std::string(module ? module : "tiff") + ": " + buf;
  return 1;  // handled: nothing printed by the library itself
}

// The nonzero return marks the warning as handled, so the library does not print it either.
int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Open options for one TIFF handle, with handlers that write into this object's own errors. It
// must outlive the handle, because the library can still report errors during TIFFClose().
// Per-handle handlers keep messages of files handled in parallel threads apart.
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
  // Not copyable: the registered handlers hold the address of this object's errors, and a copy
  // would free opts twice.
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
};

// Date text in the form the DateTime tag prescribes, in UTC with whole seconds: 1500000 us gives
// "1970:01:01 00:00:01".
std::string tiff_datetime(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Splits the time into whole seconds for strftime and the milliseconds within the second: 1500000
// us gives second 1 and 1500 % 1000 = 500, so "19700101T000001.500".
std::string file_time(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  // Starts at n, on the terminating null of the date part, so the milliseconds continue the same
  // string.
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>((us / 1000) % 1000));
  return buf;
}

namespace {

// A TIFF built in memory, so that the file gets one large write.
struct MemFile {
  // Not owned: the caller's buffer, which stays valid after the TIFF is closed.
  std::vector<std::uint8_t>* bytes;
  std::uint64_t pos = 0;
};

// Returns at most what is left behind pos, and 0 at or past the end, as read() does at end of
// file.
tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  const std::uint64_t size = m->bytes->size();
  const std::uint64_t k = m->pos >= size ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - m->pos);
  if (k) std::memcpy(buf, m->bytes->data() + m->pos, k);
  m->pos += k;
  return static_cast<tsize_t>(k);
}

// Grows the buffer only when the write passes its end. The library goes back to fill in offsets it
// did not know earlier, and such a write must leave the size alone: with 1000 bytes held, 4 bytes
// at pos 4 end at 8, so nothing is resized. A gap left by a seek past the end is filled with zeros
// by resize().
tsize_t mem_write(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  const std::uint64_t end = m->pos + static_cast<std::uint64_t>(n);
  if (end > m->bytes->size()) m->bytes->resize(end);
  std::memcpy(m->bytes->data() + m->pos, buf, static_cast<std::size_t>(n));
  m->pos = end;
  return n;
}

// toff_t is unsigned, so a negative distance arrives as a huge number; the addition wraps round
// and still lands at the right place.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes->size() : 0;
  m->pos = base + off;
  return m->pos;
}

int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->bytes->size(); }
// Returning 0 says that mapping is not available, so the library uses mem_read() instead.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

// Sets the tags before any pixel data is written, as the library requires. The chain stops at the
// first tag refused, and that message ends up in the handle's TiffErrors.
bool set_tags(TIFF* tif, int width, int height, const TiffTags& tags) {
  const std::string when = tiff_datetime(tags.time_us);
  // ROWSPERSTRIP equal to the height makes the image a single strip, which encode_tiff16() relies
  // on when it writes strip 0 only.
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height)) &&
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, tags.description.c_str()) &&
            TIFFSetField(tif, TIFFTAG_DATETIME, when.c_str()) &&
            TIFFSetField(tif, TIFFTAG_SOFTWARE, software_version());
  if (ok && !tags.make.empty()) ok = TIFFSetField(tif, TIFFTAG_MAKE, tags.make.c_str());
  if (ok && !tags.model.empty()) ok = TIFFSetField(tif, TIFFTAG_MODEL, tags.model.c_str());
  // The resolution is written only when both axes are known; the values are pixels per centimetre.
  if (ok && tags.x_resolution > 0 && tags.y_resolution > 0)
    ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(tags.x_resolution)) &&
         TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(tags.y_resolution)) &&
         TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  return ok;
}

}  // namespace

// Leaves the complete file in *out on success. On failure *error is set and *out may hold a
// partial file, so callers must check the result before using the bytes.
bool encode_tiff16(int width, int height, const std::uint16_t* pixels, std::size_t row_stride, const TiffTags& tags,
                   std::vector<std::uint8_t>* out, std::string* error) {
  // row_stride counts pixels, not bytes, and may exceed the width when the image is part of a
  // larger one.
  if (!pixels || width <= 0 || height <= 0 || row_stride < static_cast<std::size_t>(width)) {
    *error = "no image to write";
    return false;
  }
  // The casts come before the products so that they are computed in size_t, not int. 2048 x 2048
  // pixels give rows of 4096 bytes and a strip of 8388608.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 2, strip = row_bytes * static_cast<std::size_t>(height);
  out->clear();
  // Room for pixels, description and the remaining tags up front, so that the buffer need not be
  // moved while it grows.
  out->reserve(strip + tags.description.size() + 1024);
  MemFile mem{out, 0};
  Options o;
  TIFF* tif = TIFFClientOpenExt("memory", "w", &mem, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, o.opts);
  if (!tif) {
    *error = o.errors.text.empty() ? "cannot start a TIFF" : o.errors.text;
    return false;
  }
  bool ok = set_tags(tif, width, height, tags);
  // One strip of the whole image; a contiguous image is handed over as it is
  // (the library only reads it when there is no compression and no byte swap).
  std::vector<std::uint16_t> packed;
  const std::uint16_t* strip_px = pixels;
  // Closes the gaps between rows: with width 3 and stride 5, row 1 is copied from pixel 5 to
  // position 3.
  if (row_stride != static_cast<std::size_t>(width)) {
    packed.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      std::memcpy(packed.data() + static_cast<std::size_t>(y) * width, pixels + static_cast<std::size_t>(y) * row_stride,
                  row_bytes);
    strip_px = packed.data();
  }
  // A short count is a failure too, not only the library's -1.
  if (ok)
    ok = TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint16_t*>(strip_px), static_cast<tmsize_t>(strip)) ==
         static_cast<tmsize_t>(strip);
  if (ok) ok = TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);
  if (!ok) *error = o.errors.text.empty() ? "cannot encode the TIFF" : o.errors.text;
  return ok;
}

int write_tiff16(const std::string& who, const std::string& path, int width, int height,
                 const std::uint16_t* pixels, std::size_t row_stride, const std::string& description,
                 std::int64_t time_us, bool replace, std::string* written) {
  // Checked here as well as in encode_tiff16(), so that a bad argument gets its own code and
  // prints no line.
  if (!pixels || width <= 0 || height <= 0 || row_stride < static_cast<std::size_t>(width)) return file_bad_argument;
  TiffTags tags;
  tags.description = description;
  tags.time_us = time_us;
  std::vector<std::uint8_t> bytes;
  std::string error;
  PlacedFile file(path, replace);
  // The order matters: the file is opened only after the encoding succeeded, and commit() comes
  // only after all bytes are written. The first step that fails ends the chain and leaves its
  // reason in error.
  bool ok = encode_tiff16(width, height, pixels, row_stride, tags, &bytes, &error) && file.open(&error) &&
            file.write_all(bytes.data(), bytes.size(), &error) && file.commit(&error);
  if (!ok) {
    printftostderr(who, "%s", error.c_str());
    return file_write_failed;
  }
  // Asked for after commit(), because the final name can differ from path when replace is false.
  if (written) *written = file.final_path();
  return file_ok;
}

// The outputs are assigned only after the last row was read, so a failed read leaves the caller's
// image as it was.
bool read_tiff16(const std::string& who, const std::string& path, int* width, int* height,
                 std::vector<std::uint16_t>* pixels, bool quiet_if_missing) {
  // quiet_if_missing silences this check alone; a file that exists but cannot be used is still
  // reported.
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
  // TIFFGetField leaves its variable alone when the tag is absent, so a missing size or bit depth
  // stays 0 and is refused below.
  std::uint16_t bps = 0, spp = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // The pixel count is limited to 2^28, which 16384 x 16384 just reaches; that is 512 MiB of
  // samples. The scanline size must equal the row buffer's size, because TIFFReadScanline() writes
  // a whole scanline into it without knowing its length.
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
  // Hands over the storage without copying; the caller's previous pixels are freed with px.
  pixels->swap(px);
  return true;
}

}  // namespace varox::detail
