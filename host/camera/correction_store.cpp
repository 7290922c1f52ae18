// A dark or flat field taken for the software correction, kept in the
// location's data directory: a 32-bit float greyscale TIFF of its values as
// averaged (so that it is the same after a restart), its geometry and origin
// in the image description as JSON.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "correction.h"
#include "tiff_file.h"  // TiffMessages
#include "varox/bcam_base.h"
#include "varox/printing.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace varox::detail {

namespace {

constexpr const char* kFormat = "correction image 1";

// load_correction_image() reads these keys back, so the names must agree in both places. "taken"
// repeats taken_us for a human reader and is not read back.
json describe(const char* kind, const CorrectionImage& img) {
  return {{"format", kFormat},
          {"kind", kind},
          {"width", img.width},
          {"height", img.height},
          {"x_start", img.x_start},
          {"y_start", img.y_start},
          {"hbin", img.hbin},
          {"vbin", img.vbin},
          {"frames", img.frames},
          {"taken_us", img.taken_us},
          {"taken", iso8601_utc(img.taken_us)},
          {"less", img.less}};
}

// `values` holds width * height floats, row after row; `img` gives only the size. After a failure
// a partial file may remain, which the caller removes.
bool write_float_tiff(const std::string& path, const CorrectionImage& img, const std::vector<float>& values,
                      const std::string& description, std::string* error) {
  TiffMessages o;
  TIFF* tif = TIFFOpenExt(path.c_str(), "w", o.opts);
  if (!tif) {
    *error = o.error;
    return false;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(img.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(img.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The whole image is a single strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(img.height));
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  bool ok = true;
  for (int y = 0; ok && y < img.height; ++y)
    ok = TIFFWriteScanline(tif, const_cast<float*>(values.data()) + static_cast<std::size_t>(y) * img.width,
                           static_cast<std::uint32_t>(y), 0) == 1;
  // Written explicitly because TIFFClose returns nothing: a failure to write the directory would
  // otherwise go unnoticed.
  ok = ok && TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);
  if (!ok) *error = o.error.empty() ? "write error" : o.error;
  return ok;
}

// Reads the values and description of a kept image; false with the reason.
bool read_float_tiff(const std::string& path, std::vector<float>* values, json* description, std::string* why) {
  TiffMessages o;
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", o.opts);
  if (!tif) {
    *why = "cannot be read: " + o.error;
    return false;
  }
  std::uint32_t w = 0, h = 0;
  // The starting values stand when a tag is absent: a file without a bit depth keeps 0 and fails
  // the check below.
  std::uint16_t bps = 0, spp = 1, format = SAMPLEFORMAT_UINT;
  char* text = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  const bool described = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text;
  // Bounds the memory a file can ask for: 16384 x 16384 is exactly 2^28 pixels (1 GiB of floats)
  // and passes, 65535 x 65535 does not. The scanline size must equal the row buffer, 8192 bytes
  // for a width of 2048, or reading a row could write past its end.
  bool ok = bps == 32 && spp == 1 && format == SAMPLEFORMAT_IEEEFP && w > 0 && h > 0 && w <= 65535 && h <= 65535 &&
            static_cast<std::uint64_t>(w) * h <= (1ull << 28) && TIFFScanlineSize64(tif) == std::uint64_t{w} * 4;
  // `text` belongs to the open TIFF, so it is parsed before TIFFClose. With exceptions off, bad
  // JSON gives a discarded value, tested next.
  if (ok && described) *description = json::parse(text, nullptr, false);
  if (!ok || !described || description->is_discarded() || !description->is_object()) {
    TIFFClose(tif);
    *why = "is not a correction image of this server";
    return false;
  }
  std::vector<float> row(w);
  values->clear();
  // The values grow with the rows actually read, so a short file fails before the full size is
  // allocated.
  for (std::uint32_t y = 0; ok && y < h; ++y) {
    ok = TIFFReadScanline(tif, row.data(), y, 0) == 1;
    if (ok) values->insert(values->end(), row.begin(), row.end());
  }
  TIFFClose(tif);
  if (!ok) *why = "cannot be read: " + (o.error.empty() ? std::string("read error") : o.error);
  return ok;
}

// A missing or non-integer entry gives 0, which the loader's checks refuse for sizes, starts and
// binning; for `frames` it simply stays 0.
int number(const json& d, const char* key) {
  const auto it = d.find(key);
  return it != d.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

// Kind "dark" gives correction_dark.tiff. There is one file for each kind, so a new take replaces
// the one before.
std::string correction_image_path(const bcam_base& cam, const char* kind) {
  return (fs::path(cam.data_directory()) / (std::string("correction_") + kind + ".tiff")).string();
}

std::string taken_source(const char* kind, const CorrectionImage& img) {
  std::string s =
      std::string("the ") + kind + " of " + std::to_string(img.frames) + " frames taken " + iso8601_utc(img.taken_us);
  // For a flat, names the dark subtracted from it; an empty `less` adds nothing.
  if (!img.less.empty()) s += " less " + img.less;
  return s;
}

std::string taken_name(const CorrectionImage& img) {
  return "taken " + iso8601_utc(img.taken_us) + " (" + std::to_string(img.frames) + " frames)";
}

// The pixels come from `values`, not from img.values, which for a flat are gains; `img` supplies
// the geometry and origin.
bool keep_correction_image(bcam_base& cam, const char* kind, const CorrectionImage& img,
                           const std::vector<float>& values) {
  const std::string path = correction_image_path(cam, kind);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // Written beside its place, then moved there: a crash leaves the one before.
  const std::string part = path + ".part";
  std::string error;
  if (ec) {
    error = ec.message();
  } else if (write_float_tiff(part, img, values, describe(kind, img).dump(), &error) &&
             std::rename(part.c_str(), path.c_str()) == 0) {
    return true;
  } else if (error.empty()) {
    // A failed rename leaves `error` empty, and errno holds the cause. It is read before the
    // unlink below, which may change it.
    error = std::strerror(errno);
  }
  ::unlink(part.c_str());
  printftostderr(cam.name(), "correction: the %s taken cannot be kept in %s: %s", kind, path.c_str(), error.c_str());
  return false;
}

// *img is assigned only after all checks have passed, so a failure leaves the caller's image as it
// was. With no file there is no reason and nothing on the log.
bool load_correction_image(bcam_base& cam, const char* kind, CorrectionImage* img, std::string* why) {
  const std::string path = correction_image_path(cam, kind);
  why->clear();
  if (::access(path.c_str(), F_OK) != 0) return false;
  const std::string file = fs::path(path).filename().string();
  std::vector<float> values;
  json d;
  std::string reason;
  if (!read_float_tiff(path, &values, &d, &reason)) {
    *why = "the " + std::string(kind) + " kept in " + file + " " + reason;
    printftostderr(cam.name(), "correction: %s", why->c_str());
    return false;
  }
  // whole_sensor and size_only keep their default false: a kept image is tied to the place and
  // binning it was taken with.
  CorrectionImage c;
  c.width = number(d, "width"), c.height = number(d, "height");
  c.x_start = number(d, "x_start"), c.y_start = number(d, "y_start");
  c.hbin = number(d, "hbin"), c.vbin = number(d, "vbin");
  c.frames = number(d, "frames");
  c.taken_us = d.value("taken_us", std::int64_t{0});
  c.less = d.value("less", std::string());
  // A sensor size of 0 leaves out the fit check below.
  const int sw = cam.detector_width, sh = cam.detector_height;
  // The geometry comes from the description, not from the TIFF's own tags, so its product must
  // match the values read: 512 x 512 needs 262144 of them.
  const bool described = d.value("kind", std::string()) == kind && c.width > 0 && c.height > 0 &&
                         static_cast<std::size_t>(c.width) * c.height == values.size() && c.hbin >= 1 && c.vbin >= 1 &&
                         c.x_start >= 1 && c.y_start >= 1;
  // The last test works in unbinned sensor pixels. On a sensor 2048 wide, 512 columns binned by 2
  // from x_start 1025 end at 1024 + 1024 = 2048 and fit; from 1027 they end at 2050 and are
  // refused. An image one line high is not tested vertically.
  if (!described) {
    *why = "the " + std::string(kind) + " kept in " + file + " does not describe its geometry";
  } else if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
    *why = "the " + std::string(kind) + " kept in " + file + " holds values that are no numbers";
  } else if (sw > 0 && sh > 0 &&
             (c.x_start - 1 + static_cast<long>(c.width) * c.hbin > sw ||
              (c.height > 1 && c.y_start - 1 + static_cast<long>(c.height) * c.vbin > sh))) {
    *why = "the " + std::string(kind) + " kept in " + file + " (" + std::to_string(c.width) + " x " +
           std::to_string(c.height) + " from (" + std::to_string(c.x_start) + ", " + std::to_string(c.y_start) +
           ") binned " + std::to_string(c.hbin) + " x " + std::to_string(c.vbin) + ") does not fit the sensor (" +
           std::to_string(sw) + " x " + std::to_string(sh) + ")";
  }
  if (!why->empty()) {
    printftostderr(cam.name(), "correction: %s, not used", why->c_str());
    return false;
  }
  // These are the averaged values as stored; for a flat the gains are still to be made of them.
  c.values = std::move(values);
  // The file is named for "flat", while the text shown says "flat field".
  c.source = taken_source(kind == std::string("flat") ? "flat field" : "dark", c);
  c.name = taken_name(c);
  *img = std::move(c);
  // Uses img->source, since `c` has been moved from.
  printftostderr(cam.name(), "correction: %s read from %s", img->source.c_str(), file.c_str());
  return true;
}

}  // namespace varox::detail
