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
#include <filesystem>
#include <vector>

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

std::string tiff_datetime(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
  return buf;
}

// `path` with "_n" in front of its extension.
std::string numbered(const std::string& path, int n) {
  if (n == 0) return path;
  std::filesystem::path p(path);
  return (p.parent_path() / (p.stem().string() + "_" + std::to_string(n) + p.extension().string())).string();
}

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
  std::string tmp = path + ".part.XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    printftostderr(who, "cannot create %s: %s", path.c_str(), std::strerror(errno));
    return file_write_failed;
  }
  ::fchmod(fd, 0644);
  Options o;
  TIFF* tif = TIFFFdOpenExt(fd, tmp.c_str(), "w", o.opts);
  if (!tif) {
    ::close(fd);
    ::unlink(tmp.c_str());
    printftostderr(who, "cannot write %s: %s", path.c_str(), o.errors.text.c_str());
    return file_write_failed;
  }
  const std::string when = tiff_datetime(time_us);
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0)) &&
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) &&
            TIFFSetField(tif, TIFFTAG_DATETIME, when.c_str()) &&
            TIFFSetField(tif, TIFFTAG_SOFTWARE, "varox camera server");
  std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
  for (int y = 0; ok && y < height; ++y) {
    // A copy per row: the library may work on the buffer it is given.
    std::memcpy(row.data(), pixels + static_cast<std::size_t>(y) * row_stride, row.size() * sizeof(std::uint16_t));
    ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
  }
  if (ok) ok = TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);  // closes fd
  if (!ok) {
    ::unlink(tmp.c_str());
    printftostderr(who, "cannot write %s: %s", path.c_str(), o.errors.text.empty() ? "write error" : o.errors.text.c_str());
    return file_write_failed;
  }
  std::string final_path;
  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) final_path = path;
  } else {
    // link() never replaces an existing file: an existing name gets a number.
    for (int n = 0; n < 1000 && final_path.empty(); ++n) {
      std::string cand = numbered(path, n);
      if (::link(tmp.c_str(), cand.c_str()) == 0)
        final_path = cand;
      else if (errno != EEXIST)
        break;
    }
    ::unlink(tmp.c_str());
  }
  if (final_path.empty()) {
    ::unlink(tmp.c_str());
    printftostderr(who, "cannot move the file into place as %s: %s", path.c_str(), std::strerror(errno));
    return file_write_failed;
  }
  if (written) *written = final_path;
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
  std::vector<std::uint16_t> px(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; ok && y < h; ++y)
    ok = TIFFReadScanline(tif, px.data() + static_cast<std::size_t>(y) * w, y, 0) == 1;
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
