// FITS through the writer seam: unsigned 16-bit pixels stored the FITS way
// (BITPIX 16, BZERO 32768), the usual camera keywords, the whole metadata as
// a long-string keyword, and CHECKSUM/DATASUM.
//
// "fits" writes one file per frame, built in memory and placed in one write.
// "fits-cube" writes one [frames, height, width] cube per run (NAXIS3 grows by
// one per frame); a change of image size ends the cube and opens the next.
#include <fitsio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame_meta.h"
#include "image_writer.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

// The status gives the short text. Emptying the library's message stack keeps messages of this
// failure from turning up with a later one.
std::string fits_error(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  fits_clear_errmsg();
  return text;
}

// DATE-OBS: the start of the exposure (UTC), without the zone letter FITS does not use.
std::string date_obs(const FrameMeta& m) {
  // A missing, zero or negative exposure counts as 0, so DATE-OBS becomes the readout time itself.
  // With 0.5 s, 500000 us are taken off the readout time.
  const double exposure_us = std::isfinite(m.exposure_s) && m.exposure_s > 0 ? m.exposure_s * 1e6 : 0;
  std::string t = iso8601_utc(m.readout_utc_us - static_cast<std::int64_t>(exposure_us));
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  return t;
}

// Keywords of one frame (or of a cube's first frame), in the primary header.
int write_keywords(fitsfile* f, const FrameMeta& m) {
  // One status runs through the calls: once it is non-zero the library's later writes do nothing,
  // so the first error survives to the check.
  int st = 0;
  auto text = [&](const char* key, const std::string& v, const char* comment) {
    fits_update_key_str(f, key, const_cast<char*>(v.c_str()), comment, &st);
  };
  auto number = [&](const char* key, double v, const char* comment) {
    // A header number cannot be NaN, so a value the camera did not give leaves its keyword out.
    // The -12 asks for up to 12 significant digits.
    if (std::isfinite(v)) fits_update_key_dbl(f, key, v, -12, comment, &st);
  };
  auto integer = [&](const char* key, long long v, const char* comment) { fits_update_key_lng(f, key, v, comment, &st); };
  text("DATE-OBS", date_obs(m), "UTC start of the exposure");
  number("EXPTIME", m.exposure_s, "[s] exposure time");
  number("CCD-TEMP", m.temperature_c, "[C] sensor temperature");
  number("SET-TEMP", m.set_point_c, "[C] sensor temperature set point");
  integer("XBINNING", m.hbin, "horizontal binning");
  integer("YBINNING", m.vbin, "vertical binning");
  // The camera counts pixels from 1: x_start 101 becomes 100, and an unset 0 stays 0 instead of
  // turning negative.
  integer("XORGSUBF", m.x_start > 0 ? m.x_start - 1 : 0, "subframe origin on the sensor, x (0-based)");
  integer("YORGSUBF", m.y_start > 0 ? m.y_start - 1 : 0, "subframe origin on the sensor, y (0-based)");
  text("INSTRUME", m.camera_model, "camera model");
  text("CAMSERNO", m.serial_number, "camera serial number");
  text("HEADMOD", m.head_model, "camera head model");
  if (std::isfinite(m.em_gain)) number("EMGAIN", m.em_gain, "EM gain");
  text("READMODE", m.read_mode_name, "read mode");
  text("ACQMODE", m.acq_mode_name, "acquisition mode");
  integer("FRAME", m.frame, "frame counter");
  integer("EVENT", static_cast<long long>(m.event), "event number");
  integer("RUN", static_cast<long long>(m.run), "acquisition run");
  text("SWCREATE", m.software, "software that wrote the file");
  if (st) return st;
  // Announces the CONTINUE convention to readers, because the JSON is far longer than one
  // 80-character header card holds.
  fits_write_key_longwarn(f, &st);
  const std::string json = frame_meta_json(m);
  fits_write_key_longstr(f, "METADATA", const_cast<char*>(json.c_str()), "frame metadata (JSON)", &st);
  return st;
}

// Single-frame mode keeps nothing between calls. Cube mode holds one open file from the first
// frame until finish() or abandon().
class FitsWriter : public ImageWriter {
 public:
  explicit FitsWriter(bool cube) : cube_(cube) {}
  // A cube still open is finished here; its path and any error text are dropped, as nobody is left
  // to receive them.
  ~FitsWriter() override {
    std::string w, e;
    close_series(&w, &e);
  }
  const char* format() const override { return cube_ ? "fits-cube" : "fits"; }
  const char* extension() const override { return ".fits"; }
  bool file_per_frame() const override { return !cube_; }
  bool open_series(const SeriesInfo&, std::string*) override { return true; }

  bool write_frame(const Frame& f, const std::string& base, std::string* written, std::string* error) override {
    if (!cube_) return write_single(f, base, written, error);
    // On a size change `written` receives the path of the cube just ended, not of the one this
    // frame starts. finish() clears fits_, which makes the next line open a new cube.
    if (fits_ && (f.width != width_ || f.height != height_) && !finish(written, error)) return false;
    if (!fits_ && !start_cube(f, base, error)) return false;
    return append(f, error);
  }

  bool close_series(std::string* written, std::string* error) override {
    if (!fits_) return true;
    return finish(written, error);
  }

 private:
  static void free_memory(void* p) { std::free(p); }

  // One frame, built in memory and placed in one write.
  bool write_single(const Frame& f, const std::string& base, std::string* written, std::string* error) {
    std::size_t size = 2880 * 4;
    void* mem = std::malloc(size);
    if (!mem) {
      *error = "out of memory for a FITS file";
      return false;
    }
    fitsfile* ff = nullptr;
    int st = 0;
    // The buffer's address and size are passed by pointer because the library updates both when it
    // grows the block. It grows with realloc, so the block must come from malloc and go back
    // through free.
    fits_create_memfile(&ff, &mem, &size, 2880 * 16, std::realloc, &st);
    long naxes[2] = {f.width, f.height};
    fits_create_img(ff, USHORT_IMG, 2, naxes, &st);
    // write_keywords() starts a status of its own; assigning it after a failure would wipe out the
    // earlier error.
    if (!st) st = write_keywords(ff, f.meta);
    fits_write_img(ff, TUSHORT, 1, static_cast<LONGLONG>(f.pixels.size()), const_cast<std::uint16_t*>(f.pixels.data()), &st);
    // The sums cover header and pixels, so nothing may be changed after this call.
    fits_write_chksum(ff, &st);
    fits_flush_file(ff, &st);
    LONGLONG head = 0, data = 0, end = 0;
    // `end` is the file's true length, while `size` may include spare room. Data fill whole
    // 2880-byte blocks: 512 x 512 pixels are 524288 bytes and take 183 blocks, 527040 bytes.
    fits_get_hduaddrll(ff, &head, &data, &end, &st);
    bool ok = st == 0;
    std::string why = ok ? "" : fits_error(st);
    int close_st = 0;
    fits_close_file(ff, &close_st);  // mem stays ours (memfile), possibly reallocated
    // The guard is made only after the close, the last call that could move the block, and frees
    // it on every return below.
    std::unique_ptr<void, void (*)(void*)> own(mem, free_memory);
    if (!ok) {
      *error = "FITS frame could not be formed: " + why;
      return false;
    }
    PlacedFile file(base + extension(), false);
    if (!file.open(error) || !file.write_all(mem, static_cast<std::size_t>(end), error) || !file.commit(error)) return false;
    *written = file.final_path();
    return true;
  }

  bool start_cube(const Frame& f, const std::string& base, std::string* error) {
    placed_ = std::make_unique<PlacedFile>(base + extension(), false);
    if (!placed_->open(error)) {
      placed_.reset();
      return false;
    }
    // The library creates the file itself: the empty temporary made for the
    // name goes first. No extended file-name syntax is read from the name.
    ::unlink(placed_->temp_path().c_str());
    int st = 0;
    fits_create_diskfile(&fits_, const_cast<char*>(placed_->temp_path().c_str()), &st);
    // The cube starts with no planes, so the keywords go in while there are no pixels behind the
    // header to shift.
    long naxes[3] = {f.width, f.height, 0};
    fits_create_img(fits_, USHORT_IMG, 3, naxes, &st);
    if (!st) st = write_keywords(fits_, f.meta);
    // append() overwrites FRAME each time; FRAME0 keeps the first counter.
    fits_update_key_lng(fits_, "FRAME0", f.meta.frame, "frame counter of the first frame", &st);
    if (st) return abandon(error, st);
    width_ = f.width;
    height_ = f.height;
    frames_ = 0;
    return true;
  }

  // Needs an open cube of this frame's size, which write_frame() sees to.
  bool append(const Frame& f, std::string* error) {
    int st = 0;
    long naxes[3] = {width_, height_, frames_ + 1};
    fits_resize_img(fits_, USHORT_IMG, 3, naxes, &st);
    const LONGLONG per_frame = static_cast<LONGLONG>(width_) * height_;
    // Elements count from 1 across the whole cube. At 512 x 256 a plane has 131072 elements, so
    // the third frame (frames_ 2) starts at 262145.
    fits_write_img(fits_, TUSHORT, 1 + per_frame * frames_, per_frame, const_cast<std::uint16_t*>(f.pixels.data()), &st);
    fits_update_key_lng(fits_, "FRAME", f.meta.frame, "frame counter of the last frame", &st);
    if (st) {
      *error = "FITS cube frame could not be written: " + fits_error(st);
      return false;
    }
    ++frames_;
    return true;
  }

  bool finish(std::string* written, std::string* error) {
    int st = 0;
    // Done once at the end, since each appended frame changes both header and data.
    fits_write_chksum(fits_, &st);
    fits_close_file(fits_, &st);
    fits_ = nullptr;
    if (st) {
      *error = "FITS cube could not be closed: " + fits_error(st);
      placed_.reset();
      return false;
    }
    // Commit follows the close, because until then the library may still hold unwritten data.
    const bool ok = placed_->commit(error);
    if (ok) *written = placed_->final_path();
    placed_.reset();
    return ok;
  }

  bool abandon(std::string* error, int st) {
    *error = "FITS cube could not be created: " + fits_error(st);
    // A separate status, and a null test because creating the file may be what failed.
    int close_st = 0;
    if (fits_) fits_close_file(fits_, &close_st);
    fits_ = nullptr;
    placed_.reset();
    return false;
  }

  bool cube_;
  // Non-null means a cube is open; placed_ then holds its temporary and final names.
  fitsfile* fits_ = nullptr;
  std::unique_ptr<PlacedFile> placed_;
  // Size of the open cube and the number of planes written, which is also the 0-based index of the
  // next one.
  long width_ = 0, height_ = 0, frames_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> make_fits_writer(bool cube) { return std::make_unique<FitsWriter>(cube); }

}  // namespace varox::detail
