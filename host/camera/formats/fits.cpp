// FITS: unsigned 16-bit pixels stored the FITS way (BITPIX 16, BZERO 32768),
// the usual camera keywords (a value the camera does not have is left out),
// the whole metadata as a long-string keyword, and CHECKSUM/DATASUM.
//
// "fits" writes one file per frame, built in memory and placed in one write,
// or with FILE.FRAMES N > 1 a cube of N frames per file (0: one cube per
// run). "fits-cube" writes one [frames, height, width] cube per run, or per
// N frames with FILE.FRAMES N > 1. A cube's NAXIS3 grows with the frames;
// when it ends, a binary table extension FRAMES follows with one row per
// frame and the run's counts so far in its header. Frames are flushed into
// the cube together (at most kHoldFrames, or kHoldUs after the first, or
// when the writer is idle) and only then count as written. A write that fails ends the cube: it is cut
// back to the frames in it, closed and kept as NAME.incomplete.fits with
// COMPLETE = F. A cube whose directory was removed is copied into the
// directory made again. A change of image size ends the cube and opens the
// next.
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../frame_meta.h"
#include "../image_writer.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

constexpr long kHoldFrames = 64;
constexpr std::int64_t kHoldUs = 500000;
// Room kept free for ending a cube (its header blocks and the frame table,
// whose row takes about the length of the frame's metadata).
constexpr std::uint64_t kEndRoom = std::uint64_t{64} << 10;
constexpr std::uint64_t kRowRoom = 160;

std::string fits_error(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  fits_clear_errmsg();
  return text;
}

// DATE-OBS: the start of the exposure (UTC), without the zone letter FITS does not use.
std::string fits_time(std::int64_t us) {
  std::string t = iso8601_utc(us);
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  return t;
}

std::string date_obs(const FrameMeta& m) {
  const double exposure_us = std::isfinite(m.exposure_s) && m.exposure_s > 0 ? m.exposure_s * 1e6 : 0;
  return fits_time(m.readout_utc_us - static_cast<std::int64_t>(exposure_us));
}

// Keywords of one frame (or of a cube's first frame), in the primary header.
int write_keywords(fitsfile* f, const FrameMeta& m) {
  int st = 0;
  auto text = [&](const char* key, const std::string& v, const char* comment) {
    if (!v.empty()) fits_update_key_str(f, key, const_cast<char*>(v.c_str()), comment, &st);
  };
  auto number = [&](const char* key, double v, const char* comment) {
    if (std::isfinite(v)) fits_update_key_dbl(f, key, v, -15, comment, &st);
  };
  auto integer = [&](const char* key, long long v, const char* comment) {
    fits_update_key_lng(f, key, v, comment, &st);
  };
  text("DATE-OBS", date_obs(m), "UTC start of the exposure");
  number("EXPTIME", m.exposure_s, "[s] exposure time");
  number("CCD-TEMP", m.temperature_c, "[C] sensor temperature");
  number("SET-TEMP", m.set_point_c, "[C] sensor temperature set point");
  integer("XBINNING", m.hbin, "horizontal binning");
  integer("YBINNING", m.vbin, "vertical binning");
  integer("XORGSUBF", m.x_start > 0 ? m.x_start - 1 : 0, "subframe origin on the sensor, x (0-based)");
  integer("YORGSUBF", m.y_start > 0 ? m.y_start - 1 : 0, "subframe origin on the sensor, y (0-based)");
  if (m.has("camera_model"))  // the camera's own text, written as it is
    fits_update_key_str(f, "INSTRUME", const_cast<char*>(m.camera_model.c_str()), "camera model", &st);
  text("CAMSERNO", m.serial_number, "camera serial number");
  text("HEADMOD", m.head_model, "camera head model");
  number("EMGAIN", m.em_gain, "EM gain");
  text("READMODE", m.read_mode_name, "read mode");
  text("ACQMODE", m.acq_mode_name, "acquisition mode");
  integer("FRAME", m.frame, "frame counter");
  integer("EVENT", static_cast<long long>(m.event), "event number");
  integer("RUN", static_cast<long long>(m.run), "acquisition run");
  text("SWCREATE", m.software, "software that wrote the file");
  if (!m.software_correction.empty()) fits_update_key_log(f, "SWCORR", 1, "corrected in software", &st);
  if (st) return st;
  fits_write_key_longwarn(f, &st);
  // The dark and flat field the software correction used, by name or take
  // time (a file's path may be longer than a card).
  auto long_text = [&](const char* key, const std::string& v, const char* comment) {
    if (!v.empty()) fits_update_key_longstr(f, key, const_cast<char*>(v.c_str()), comment, &st);
  };
  long_text("CORRDARK", m.correction_dark, "dark subtracted in software");
  long_text("CORRFLAT", m.correction_flat, "flat field divided by in software");
  const std::string json = frame_meta_json(m);
  fits_write_key_longstr(f, "METADATA", const_cast<char*>(json.c_str()), "frame metadata (JSON)", &st);
  return st;
}

// The per-frame values of a cube, kept in an unnamed temporary file until
// the cube ends (a long run's metadata does not stay in memory).
class FrameRows {
 public:
  struct Row {
    std::int64_t frame, event, utc_us;
    double exposure, temperature;
    std::string json;
  };
  FrameRows() : spool_(std::tmpfile()) {}
  ~FrameRows() {
    if (spool_) std::fclose(spool_);
  }
  bool ok() const { return spool_ != nullptr; }
  bool add(const FrameMeta& m) {
    const std::string json = frame_meta_json(m);
    const Fixed fx{m.frame,         static_cast<std::int64_t>(m.event),     m.readout_utc_us, m.exposure_s,
                   m.temperature_c, static_cast<std::uint64_t>(json.size())};
    longest_ = std::max(longest_, json.size());
    return spool_ && std::fwrite(&fx, sizeof fx, 1, spool_) == 1 &&
           std::fwrite(json.data(), 1, json.size(), spool_) == json.size();
  }
  std::size_t longest() const { return longest_; }
  bool rewind() { return spool_ && std::fflush(spool_) == 0 && std::fseek(spool_, 0, SEEK_SET) == 0; }
  bool next(Row* r) {
    Fixed fx;
    if (std::fread(&fx, sizeof fx, 1, spool_) != 1) return false;
    *r = Row{fx.frame, fx.event, fx.utc_us, fx.exposure, fx.temperature, std::string(fx.json_size, '\0')};
    return fx.json_size == 0 || std::fread(r->json.data(), 1, fx.json_size, spool_) == fx.json_size;
  }

 private:
  struct Fixed {
    std::int64_t frame, event, utc_us;
    double exposure, temperature;
    std::uint64_t json_size;
  };
  std::FILE* spool_;
  std::size_t longest_ = 1;
};

// The run's counts at the end of a cube, in the FRAMES table's header.
void write_run_counts(fitsfile* f, const RunCounts& c, int* st) {
  const struct {
    const char* key;
    std::uint64_t value;
    const char* comment;
  } keys[] = {
      {"NWRITTEN", c.written, "frames of the run written to files so far"},
      {"NDROPPED", c.dropped, "frames of the run the writer was behind for"},
      {"NERRORS", c.errors, "frames of the run lost to write failures"},
  };
  for (const auto& k : keys) fits_update_key_lng(f, k.key, static_cast<LONGLONG>(k.value), k.comment, st);
}

// The FRAMES table after the cube: one row per frame.
int write_frame_table(fitsfile* f, FrameRows& rows, long n, const RunCounts& counts) {
  int st = 0;
  const char* names[] = {"FRAME", "EVENT", "UTC", "UTC_US", "EXPTIME", "CCD_TEMP", "METADATA"};
  // The metadata column as wide as the longest: readers get plain strings.
  const std::string json_form = std::to_string(rows.longest()) + "A";
  const char* forms[] = {"1K", "1K", "26A", "1K", "1D", "1D", json_form.c_str()};
  const char* units[] = {"", "", "", "us", "s", "C", ""};
  fits_create_tbl(f, BINARY_TBL, 0, 7, const_cast<char**>(names), const_cast<char**>(forms), const_cast<char**>(units),
                  "FRAMES", &st);
  fits_update_key_str(f, "COMMENT", const_cast<char*>("one row per frame of the cube, in its order"), nullptr, &st);
  write_run_counts(f, counts, &st);
  if (st || !rows.rewind()) return st ? st : WRITE_ERROR;
  FrameRows::Row r;
  for (LONGLONG row = 1; row <= n && !st; ++row) {
    if (!rows.next(&r)) return READ_ERROR;
    std::string utc = fits_time(r.utc_us);
    char* utc_c = utc.data();
    char* json_c = r.json.data();
    // An unknown value goes in as the null, which the library writes as NaN
    // in a floating column (given no null, it would write the null's bits as
    // a number).
    double null = DOUBLENULLVALUE;
    double temp = std::isfinite(r.temperature) ? r.temperature : null;
    double exposure = std::isfinite(r.exposure) ? r.exposure : null;
    fits_write_col(f, TLONGLONG, 1, row, 1, 1, &r.frame, &st);
    fits_write_col(f, TLONGLONG, 2, row, 1, 1, &r.event, &st);
    fits_write_col(f, TSTRING, 3, row, 1, 1, &utc_c, &st);
    fits_write_col(f, TLONGLONG, 4, row, 1, 1, &r.utc_us, &st);
    fits_write_colnull(f, TDOUBLE, 5, row, 1, 1, &exposure, &null, &st);
    fits_write_colnull(f, TDOUBLE, 6, row, 1, 1, &temp, &null, &st);
    fits_write_col(f, TSTRING, 7, row, 1, 1, &json_c, &st);
  }
  if (!st) fits_write_chksum(f, &st);
  return st;
}

class FitsWriter : public ImageWriter {
 public:
  explicit FitsWriter(bool cube_format) : cube_format_(cube_format) {}
  ~FitsWriter() override {
    WriteResult r;
    close_series(&r);
  }
  const char* extension() const override { return ".fits"; }
  bool open_series(const SeriesInfo& series, std::string*) override {
    series_ = series;
    location_ = series.location;
    cube_ = cube_format_ || series.frames_per_file != 1;
    limit_ = series.frames_per_file > 1 ? series.frames_per_file : 0;
    files_ = 0;
    return true;
  }

  void write_frame(const Frame& f, const std::string& base, WriteResult* r) override {
    if (!cube_) return write_single(f, series_file_base(base, ++files_, false), r);
    if (fits_ && (f.width != width_ || f.height != height_)) finish(r);
    std::string error;
    if (!fits_ && !start_cube(f, series_file_base(base, ++files_, limit_ > 0), &error)) return r->lose(1, error);
    append(f, r);
    if (fits_ && limit_ > 0 && frames_ + held_ >= limit_) finish(r);  // the cube holds its N frames
  }

  void flush(WriteResult* r) override { put_held(r); }

  void close_series(WriteResult* r) override {
    if (fits_) finish(r);
  }

 private:
  void write_single(const Frame& f, const std::string& base, WriteResult* r);
  bool start_cube(const Frame& f, const std::string& base, std::string* error);
  bool fits_room(long k, std::size_t json_size);
  void append(const Frame& f, WriteResult* r);
  void put_held(WriteResult* r);
  bool on_disk(long n);
  void settle(long k, WriteResult* r);
  bool end_cube(bool complete, const WriteResult& r, std::string* why);
  void finish(WriteResult* r);
  void end_early(WriteResult* r);
  void give_up(WriteResult* r);
  void keep(WriteResult* r, const std::string& note);
  bool abandon(std::string* error, int st);

  bool cube_format_, cube_ = false;
  long limit_ = 0;           // frames per cube, 0: the run's
  std::uint64_t files_ = 0;  // files of the series begun
  SeriesInfo series_;
  std::string location_;
  fitsfile* fits_ = nullptr;
  std::unique_ptr<PlacedFile> placed_;
  std::unique_ptr<FrameRows> rows_;
  std::string path_;
  long width_ = 0, height_ = 0;
  long frames_ = 0;  // in the file
  long held_ = 0;    // written into the library's buffers, not yet flushed
  std::size_t longest_json_ = 0;
  std::int64_t first_held_us_ = 0;
};

// One frame, built in memory and placed in one write.
void FitsWriter::write_single(const Frame& f, const std::string& base, WriteResult* r) {
  std::size_t size = 2880 * 4;
  void* mem = std::malloc(size);
  if (!mem) return r->lose(1, "out of memory for a FITS file");
  fitsfile* ff = nullptr;
  int st = 0;
  fits_create_memfile(&ff, &mem, &size, 2880 * 16, std::realloc, &st);
  long naxes[2] = {f.width, f.height};
  fits_create_img(ff, USHORT_IMG, 2, naxes, &st);
  if (!st) st = write_keywords(ff, f.meta);
  fits_write_img(ff, TUSHORT, 1, static_cast<LONGLONG>(f.pixels.size()), const_cast<std::uint16_t*>(f.pixels.data()),
                 &st);
  fits_write_chksum(ff, &st);
  fits_flush_file(ff, &st);
  LONGLONG head = 0, data = 0, end = 0;
  fits_get_hduaddrll(ff, &head, &data, &end, &st);
  const bool ok = st == 0;
  const std::string why = ok ? "" : fits_error(st);
  int close_st = 0;
  fits_close_file(ff, &close_st);  // mem stays ours (memfile), possibly reallocated
  std::unique_ptr<void, void (*)(void*)> own(mem, std::free);
  if (!ok) return r->lose(1, "FITS frame could not be formed: " + why);
  PlacedFile file(base + extension(), false);
  std::string error;
  if (!file.open(&error) || !file.write_all(mem, static_cast<std::size_t>(end), &error) || !file.commit(&error))
    return r->lose(1, error);
  r->settled += 1;
  r->files.push_back(file.final_path());
}

bool FitsWriter::start_cube(const Frame& f, const std::string& base, std::string* error) {
  placed_ = std::make_unique<PlacedFile>(base + extension(), false);
  if (!placed_->open(error)) {
    placed_.reset();
    return false;
  }
  path_ = placed_->temp_path();
  rows_ = std::make_unique<FrameRows>();
  // The library creates the file itself: the empty temporary made for the
  // name goes first. No extended file-name syntax is read from the name.
  ::unlink(path_.c_str());
  int st = 0;
  fits_create_diskfile(&fits_, const_cast<char*>(path_.c_str()), &st);
  if (!st && !placed_->follow(error)) st = FILE_NOT_CREATED;
  long naxes[3] = {f.width, f.height, 0};
  fits_create_img(fits_, USHORT_IMG, 3, naxes, &st);
  if (!st) st = write_keywords(fits_, f.meta);
  fits_update_key_lng(fits_, "FRAME0", f.meta.frame, "frame counter of the first frame", &st);
  fits_update_key_log(fits_, "COMPLETE", 0, "every frame of the cube was written", &st);
  // Room for CHECKSUM and DATASUM, written when the cube ends: the header
  // does not grow then, and a cube being written (or left by a crash) has no
  // checksums that its frames made wrong.
  fits_set_hdrsize(fits_, 2, &st);
  if (!st && !rows_->ok()) st = FILE_NOT_CREATED;
  if (st) return abandon(error, st);
  width_ = f.width;
  height_ = f.height;
  frames_ = held_ = 0;
  if (!fits_room(1, frame_meta_json(f.meta).size())) {
    *error = "no room left for a new FITS cube " + path_ + " (disk full or file-size limit)";
    return abandon(error, 0);
  }
  return true;
}

// Whether `k` more frames and the table rows of all frames fit, with what ending the cube needs.
bool FitsWriter::fits_room(long k, std::size_t json_size) {
  longest_json_ = std::max(longest_json_, json_size);
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(width_) * height_ * sizeof(std::uint16_t);
  const std::uint64_t rows = static_cast<std::uint64_t>(frames_ + held_ + k) * (longest_json_ + kRowRoom);
  return placed_->room() >= static_cast<std::uint64_t>(held_ + k) * frame_bytes + rows + kEndRoom;
}

void FitsWriter::append(const Frame& f, WriteResult* r) {
  if (!fits_room(1, frame_meta_json(f.meta).size())) {
    r->lose(1, "no room left for FITS frames in " + path_ + " (disk full or file-size limit)");
    return end_early(r);
  }
  int st = 0;
  long naxes[3] = {width_, height_, frames_ + held_ + 1};
  fits_resize_img(fits_, USHORT_IMG, 3, naxes, &st);
  const LONGLONG per_frame = static_cast<LONGLONG>(width_) * height_;
  fits_write_img(fits_, TUSHORT, 1 + per_frame * (frames_ + held_), per_frame,
                 const_cast<std::uint16_t*>(f.pixels.data()), &st);
  fits_update_key_lng(fits_, "FRAME", f.meta.frame, "frame counter of the last frame", &st);
  if (st || !rows_->add(f.meta)) {
    r->lose(held_ + 1,
            "FITS cube frame could not be written to " + path_ + ": " + (st ? fits_error(st) : "no room for its row"));
    held_ = 0;
    return give_up(r);
  }
  if (held_++ == 0) first_held_us_ = clock::steady_us();
  if (held_ >= kHoldFrames || clock::steady_us() - first_held_us_ >= kHoldUs) put_held(r);
}

void FitsWriter::put_held(WriteResult* r) {
  if (!fits_ || held_ == 0) return;
  int st = 0;
  fits_flush_file(fits_, &st);
  const long k = held_;
  held_ = 0;
  std::string why = st ? fits_error(st) : "";
  if (!st && !on_disk(frames_ + k)) why = "the file ends before its last frame (disk full or file-size limit)";
  if (!why.empty()) {
    r->lose(k, "FITS cube frames could not be written to " + path_ + ": " + why);
    return give_up(r);
  }
  settle(k, r);
}

// Whether the file holds the bytes of its first `n` frames (the library may
// not report a short write).
bool FitsWriter::on_disk(long n) {
  LONGLONG head = 0, data = 0, end = 0;
  int st = 0;
  fits_get_hduaddrll(fits_, &head, &data, &end, &st);
  struct stat s {};
  const LONGLONG need = data + static_cast<LONGLONG>(n) * width_ * height_ * 2;
  return st == 0 && ::fstat(placed_->fd(), &s) == 0 && s.st_size >= need;
}

// The `k` frames just flushed are in the file, unless the file lost its name.
void FitsWriter::settle(long k, WriteResult* r) {
  frames_ += k;
  if (!placed_->vanished()) {
    r->settled += k;
    return;
  }
  // Its directory was removed: the cube ends here and is copied into the
  // directory made again.
  std::string error;
  r->settled += k;  // (in the counts at the cube's end; taken back below if lost)
  const bool placed = end_cube(true, *r, &error) && placed_->rescue(&error) && placed_->commit(&error);
  r->settled -= k;
  if (placed) {
    r->settled += k;
    r->files.push_back(placed_->final_path());
  } else {
    r->lose(frames_,
            "FITS cube " + path_ + " was removed and could not be made again: " + error);  // earlier frames too
  }
  placed_.reset();
  rows_.reset();
}

// The frame table with the run's counts (the call in progress, `r`,
// included), COMPLETE, checksums; the file closed.
bool FitsWriter::end_cube(bool complete, const WriteResult& r, std::string* why) {
  int st = 0;
  fits_update_key_log(fits_, "COMPLETE", complete ? 1 : 0, "every frame of the cube was written", &st);
  fits_write_chksum(fits_, &st);
  if (!st) st = write_frame_table(fits_, *rows_, frames_, run_counts(series_, r));
  int close_st = 0;
  fits_close_file(fits_, &close_st);
  fits_ = nullptr;
  if (!st) st = close_st;
  if (st) *why = fits_error(st);
  return st == 0;
}

void FitsWriter::finish(WriteResult* r) {
  put_held(r);
  if (!fits_) return;  // ended by a failure
  std::string error;
  if (!end_cube(true, *r, &error)) {
    // Its frames were flushed before: the cube is kept, marked.
    std::string keep_error;
    placed_->keep_incomplete(&keep_error);
    r->files.push_back(placed_->final_path().empty() ? placed_->temp_path() : placed_->final_path());
    printftostderr(location_, "FITS cube %s could not be ended (%s): kept as %s", path_.c_str(), error.c_str(),
                   r->files.back().c_str());
  } else if (placed_->commit(&error)) {
    r->files.push_back(placed_->final_path());
  } else {
    r->lose(frames_, error);
  }
  placed_.reset();
  rows_.reset();
}

// No room for more frames: the cube ends with what it holds, whole (table,
// checksums) and marked COMPLETE = F, kept under a name that says it is
// incomplete.
void FitsWriter::end_early(WriteResult* r) {
  put_held(r);
  if (!fits_) return;  // the frames held could not be written either
  std::string error;
  if (!end_cube(false, *r, &error)) error = "its end could not be written: " + error;
  keep(r, error);
}

// After a failed write: NAXIS3 back to the frames in the file, closed as far
// as it goes, the bytes past those frames cut off, kept under a name that
// says it is incomplete (a cube without a frame is removed).
void FitsWriter::give_up(WriteResult* r) {
  if (!fits_) return;
  int st = 0;
  long naxes[3] = {width_, height_, frames_};
  fits_resize_img(fits_, USHORT_IMG, 3, naxes, &st);
  LONGLONG head = 0, data = 0, end = 0;
  int addr_st = 0;
  fits_get_hduaddrll(fits_, &head, &data, &end, &addr_st);
  st = 0;
  fits_close_file(fits_, &st);
  fits_ = nullptr;
  fits_clear_errmsg();
  if (frames_ > 0 && !addr_st && end > 0) (void)::truncate(path_.c_str(), static_cast<off_t>(end));
  keep(r, "");
}

void FitsWriter::keep(WriteResult* r, const std::string& note) {
  if (frames_ > 0) {
    std::string error;
    placed_->keep_incomplete(&error);
    r->files.push_back(placed_->final_path().empty() ? placed_->temp_path() : placed_->final_path());
    const std::string more = note + (note.empty() || error.empty() ? "" : "; ") + error;
    printftostderr(location_, "FITS cube ended after %ld frame(s), kept as %s%s%s", frames_, r->files.back().c_str(),
                   more.empty() ? "" : ": ", more.c_str());
  }
  placed_.reset();
  rows_.reset();
}

bool FitsWriter::abandon(std::string* error, int st) {
  if (st) *error = "FITS cube could not be created as " + path_ + ": " + fits_error(st);
  int close_st = 0;
  if (fits_) fits_close_file(fits_, &close_st);
  fits_ = nullptr;
  placed_.reset();
  rows_.reset();
  return false;
}

[[maybe_unused]] const bool registered =
    register_image_format({"fits", [] { return std::unique_ptr<ImageWriter>(new FitsWriter(false)); }}) &&
    register_image_format({"fits-cube", [] { return std::unique_ptr<ImageWriter>(new FitsWriter(true)); }});

}  // namespace

}  // namespace varox::detail
