// HDF5 in the NeXus layout: one file per run with the frames as one
// [frames, height, width] dataset.
//
//   /entry                       NXentry: start_time, end_time, @complete,
//                                the run's counts at the file's end
//   /entry/instrument/detector   NXdetector: description, serial number,
//                                head model, sensor region, bit depth and the
//                                run's settings (with units)
//   /entry/data                  NXdata: data (signal, uint16, chunk = one
//                                frame), frame_counter, event, utc_us,
//                                exposure, temperature, metadata (JSON)
//
// The file is written in single-writer/multiple-reader mode: readers open it
// while it grows and always find a consistent file, also after a kill. Frames
// are held back and put into the file together, at most kHoldFrames frames,
// kHoldBytes of pixels or kHoldUs after the first of them (or when the writer
// is idle); only then do they count as written. A write that fails ends the
// file: it is cut back to the frames in it, closed and kept as
// NAME.incomplete.h5 with @complete 0. A file whose directory was removed is
// copied into the directory made again. A change of image size in a run ends
// the file; the next frame opens the next one, as does the frame after the
// N of FILE.FRAMES N > 1.
#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

#include "../frame_meta.h"
#include "../hdf5_stats.h"
#include "../image_writer.h"
#include "hdf5_chunks.h"
#include "hdf5_file.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

constexpr std::size_t kHoldFrames = 64;
constexpr std::size_t kHoldBytes = std::size_t{4} << 20;
constexpr std::int64_t kHoldUs = 500000;
// Room kept free for ending a file (its last metadata) and for each frame's
// share of it: a file is ended before the disk or the size limit is reached.
constexpr std::uint64_t kEndRoom = std::uint64_t{512} << 10;
constexpr std::uint64_t kFrameRoom = 512;
constexpr const char* kNoRoom = "no room left";

// An HDF5 identifier closed by its own close function.
class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Hid(Hid&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
  Hid& operator=(Hid&& o) noexcept {
    reset();
    id_ = o.id_;
    close_ = o.close_;
    o.id_ = -1;
    return *this;
  }
  ~Hid() { reset(); }
  // False when closing failed (for a file: its last writes may be missing).
  bool reset() {
    bool ok = true;
    if (id_ >= 0 && close_) ok = close_(id_) >= 0;
    id_ = -1;
    return ok;
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

// The innermost message of the library's error stack (the cause), cleared.
std::string library_reason() {
  std::string text;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* e, void* out) -> herr_t {
        if (n != 0 || !e->desc) return 0;
        // A system call's failure: its own message, not the whole record.
        std::string desc = e->desc;
        const std::size_t at = desc.find("error message = '");
        const std::size_t end = at == std::string::npos ? at : desc.find('\'', at + 17);
        *static_cast<std::string*>(out) = end == std::string::npos ? desc : desc.substr(at + 17, end - at - 17);
        return 0;
      },
      &text);
  H5Eclear2(H5E_DEFAULT);
  return text;
}

Hid group(hid_t parent, const char* name) {
  return Hid(H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
}

Hid text_type() {
  Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  return type;
}

// A scalar attribute of `file_type`, written from `value` (of `mem_type`).
bool set_scalar_attr(hid_t obj, const char* name, hid_t file_type, hid_t mem_type, const void* value) {
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  Hid attr(H5Acreate2(obj, name, file_type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return attr.ok() && H5Awrite(attr.get(), mem_type, value) >= 0;
}

// A new value for an attribute that is there already.
bool rewrite_attr(hid_t obj, const char* name, hid_t mem_type, const void* value) {
  Hid attr(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  return attr.ok() && H5Awrite(attr.get(), mem_type, value) >= 0;
}

bool set_text_attr(hid_t obj, const char* name, const std::string& value) {
  Hid type = text_type();
  const char* c = value.c_str();
  return set_scalar_attr(obj, name, type.get(), type.get(), &c);
}

bool set_int_attr(hid_t obj, const char* name, int value) {
  return set_scalar_attr(obj, name, H5T_STD_I8LE, H5T_NATIVE_INT, &value);
}

bool rewrite_int_attr(hid_t obj, const char* name, int value) {
  return rewrite_attr(obj, name, H5T_NATIVE_INT, &value);
}

bool set_int64_attr(hid_t obj, const char* name, std::uint64_t value) {
  const auto v = static_cast<std::int64_t>(value);
  return set_scalar_attr(obj, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &v);
}

bool rewrite_int64_attr(hid_t obj, const char* name, std::uint64_t value) {
  const auto v = static_cast<std::int64_t>(value);
  return rewrite_attr(obj, name, H5T_NATIVE_INT64, &v);
}

// The run's counts on /entry: made (0) with the file, rewritten at its end
// (a file in live-reading mode takes new values, not new attributes).
constexpr const char* kCountAttrs[] = {"frames_written", "frames_dropped", "file_errors"};

bool make_count_attrs(hid_t entry) {
  for (const char* name : kCountAttrs)
    if (!set_int64_attr(entry, name, 0)) return false;
  return true;
}

bool write_count_attrs(hid_t entry, const RunCounts& c) {
  const std::uint64_t values[] = {c.written, c.dropped, c.errors};
  bool ok = true;
  for (std::size_t i = 0; i < std::size(values); ++i) ok = rewrite_int64_attr(entry, kCountAttrs[i], values[i]) && ok;
  return ok;
}

bool set_double_attr(hid_t obj, const char* name, double value) {
  return set_scalar_attr(obj, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &value);
}

bool rewrite_double_attr(hid_t obj, const char* name, double value) {
  return rewrite_attr(obj, name, H5T_NATIVE_DOUBLE, &value);
}

Hid scalar(hid_t parent, const char* name, hid_t file_type) {
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  return Hid(H5Dcreate2(parent, name, file_type, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
}

bool write_text(hid_t parent, const char* name, const std::string& value) {
  Hid type = text_type();
  Hid ds = scalar(parent, name, type.get());
  const char* c = value.c_str();
  return ds.ok() && H5Dwrite(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &c) >= 0;
}

bool rewrite_text(hid_t parent, const char* name, const std::string& value) {
  Hid type = text_type();
  Hid ds(H5Dopen2(parent, name, H5P_DEFAULT), H5Dclose);
  const char* c = value.c_str();
  return ds.ok() && H5Dwrite(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &c) >= 0;
}

// A number field of the detector; absent (not written) when the camera has no such value.
bool write_number(hid_t parent, const char* name, double value, bool integer, const char* units) {
  if (!std::isfinite(value)) return true;
  const bool as_int = integer && value == std::trunc(value) && std::fabs(value) < 9.0e15;
  Hid ds = scalar(parent, name, as_int ? H5T_STD_I64LE : H5T_IEEE_F64LE);
  const std::int64_t i = as_int ? static_cast<std::int64_t>(value) : 0;
  const bool ok =
      ds.ok() && (as_int ? H5Dwrite(ds.get(), H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &i)
                         : H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value)) >= 0;
  return ok && (!units || set_text_attr(ds.get(), "units", units));
}

bool write_detector_numbers(hid_t d, const FrameMeta& m) {
  struct Number {
    const char* name;
    double value;
    bool integer;
    const char* units;
  };
  const Number numbers[] = {
      {"count_time", m.exposure_s, false, "s"},
      {"accumulation_cycle", m.accumulation_cycle_s, false, "s"},
      {"accumulations", m.accumulations, true, nullptr},
      {"bit_depth_readout", static_cast<double>(m.bit_depth), true, nullptr},
      {"x_binning", static_cast<double>(m.hbin), true, nullptr},
      {"y_binning", static_cast<double>(m.vbin), true, nullptr},
      {"region_x_start", static_cast<double>(m.x_start), true, "pixel"},
      {"region_x_end", static_cast<double>(m.x_end), true, "pixel"},
      {"region_y_start", static_cast<double>(m.y_start), true, "pixel"},
      {"region_y_end", static_cast<double>(m.y_end), true, "pixel"},
      {"sensor_x_size", static_cast<double>(m.sensor_width), true, "pixel"},
      {"sensor_y_size", static_cast<double>(m.sensor_height), true, "pixel"},
      {"temperature_set_point", m.set_point_c, false, "degC"},
      {"em_gain", m.em_gain, true, nullptr},
      {"mcp_gain", m.mcp_gain, true, nullptr},
      {"gate_delay", m.gate_delay, false, "s"},
      {"gate_width", m.gate_width, false, "s"},
  };
  for (const Number& n : numbers)
    if (!write_number(d, n.name, n.value, n.integer, n.units)) return false;
  return true;
}

// The detector group: what describes the camera and the run's settings. A
// text of a feature the camera lacks is left out, as a number it lacks; a
// text with no such feature is left out when empty.
bool write_detector(hid_t entry, const FrameMeta& m) {
  Hid instrument = group(entry, "instrument");
  if (!instrument.ok() || !set_text_attr(instrument.get(), "NX_class", "NXinstrument")) return false;
  Hid det = group(instrument.get(), "detector");
  if (!det.ok() || !set_text_attr(det.get(), "NX_class", "NXdetector")) return false;
  struct Text {
    const char* name;
    const std::string& value;
    const char* key;  // its metadata key, where a camera may lack it
  };
  const Text texts[] = {
      {"description", m.camera_model, "camera_model"},
      {"serial_number", m.serial_number, nullptr},
      {"head_model", m.head_model, nullptr},
      {"acquisition_mode", m.acq_mode_name, nullptr},
      {"read_mode", m.read_mode_name, nullptr},
      {"trigger_mode", m.trigger_mode_name, nullptr},
      {"horizontal_speed", m.hs_speed, "hs_speed"},
      {"vertical_speed", m.vs_speed, "vs_speed"},
      {"preamp_gain", m.preamp_gain, "preamp_gain"},
      {"em_gain_mode", m.em_gain_mode_name, "em_gain_mode_name"},
      {"shutter", m.shutter, "shutter"},
      {"background", m.background_state, nullptr},
      {"software_correction", m.software_correction, nullptr},
      {"correction_dark", m.correction_dark, nullptr},
      {"correction_flat", m.correction_flat, nullptr},
      {"software", m.software, nullptr},
  };
  for (const Text& t : texts)
    if ((t.key ? m.has(t.key) : !t.value.empty()) && !write_text(det.get(), t.name, t.value)) return false;
  return write_detector_numbers(det.get(), m);
}

// A one-dimensional dataset that grows with the frames, and the values held
// back for it.
struct Column {
  const char* name;
  hid_t file_type, mem_type;
  const char* units;
  Hid ds;
};

// Frames not yet in the file: pixels and per-frame values, in order.
struct Held {
  std::vector<std::uint16_t> pixels;
  std::vector<std::vector<std::uint8_t>> chunks;  // encoded pixels, one frame each
  std::size_t chunk_bytes = 0;
  std::vector<std::uint32_t> frame;
  std::vector<std::uint64_t> event;
  std::vector<std::int64_t> utc_us;
  std::vector<double> exposure, temperature;
  std::vector<std::string> json;
  std::vector<double> stats;  // rows of the statistics datasets, frame after frame
  std::int64_t first_us = 0;

  std::size_t count() const { return frame.size(); }
  void add(const Frame& f, bool with_pixels) {
    if (count() == 0) first_us = clock::steady_us();
    if (with_pixels) pixels.insert(pixels.end(), f.pixels.begin(), f.pixels.end());
    frame.push_back(f.meta.frame);
    event.push_back(f.meta.event);
    utc_us.push_back(f.meta.readout_utc_us);
    exposure.push_back(f.meta.exposure_s);
    temperature.push_back(f.meta.temperature_c);
    json.push_back(frame_meta_json(f.meta));
  }
  void clear() {
    pixels.clear();
    chunks.clear();
    chunk_bytes = 0;
    frame.clear();
    event.clear();
    utc_us.clear();
    exposure.clear();
    temperature.clear();
    json.clear();
    stats.clear();
  }
};

class Hdf5Writer : public Hdf5ChunkWriter {
 public:
  explicit Hdf5Writer(bool deflate, Hdf5Filter filter = {}) : deflate_(deflate), filter_(std::move(filter)) {
    // The library would print its error stack itself (per thread): the
    // reasons go into our own lines instead.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~Hdf5Writer() override {
    WriteResult r;
    close_series(&r);
  }
  const char* extension() const override { return ".h5"; }
  bool open_series(const SeriesInfo& series, std::string*) override {
    series_ = series;
    limit_ = series.frames_per_file > 1 ? static_cast<hsize_t>(series.frames_per_file) : 0;
    files_ = 0;
    return true;
  }

  void write_frame(const Frame& f, const std::string& base, WriteResult* r) override {
    if (!begin(f, base, r)) return;
    const std::size_t frame_bytes = f.pixels.size() * sizeof(std::uint16_t);
    if (frame_bytes >= kHoldBytes) {  // a large frame is written from where it is
      put_held(r);
      if (!file_.ok()) return r->lose(1, "HDF5 file " + path_ + " ended by an earlier failure");
      held_.add(f, false);
      stats_.add(f, &held_.stats);
      put(f.pixels.data(), r);
      return end_if_full(r);
    }
    held_.add(f, true);
    stats_.add(f, &held_.stats);
    if (held_.count() >= kHoldFrames || held_.pixels.size() * sizeof(std::uint16_t) >= kHoldBytes ||
        clock::steady_us() - held_.first_us >= kHoldUs)
      put_held(r);
    end_if_full(r);
  }

  void write_chunk(const Frame& f, const std::string& base, std::vector<std::uint8_t> chunk, WriteResult* r) override {
    if (!begin(f, base, r)) return;
    held_.add(f, false);
    stats_.add(f, &held_.stats);
    held_.chunk_bytes += chunk.size();
    held_.chunks.push_back(std::move(chunk));
    if (held_.count() >= kHoldFrames || held_.chunk_bytes >= kHoldBytes ||
        clock::steady_us() - held_.first_us >= kHoldUs)
      put_held(r);
    end_if_full(r);
  }

  void flush(WriteResult* r) override { put_held(r); }

  void close_series(WriteResult* r) override {
    if (file_.ok()) finish(r);
  }

 private:
  // The file for the frame: the open one, or a new one after a change of image size.
  bool begin(const Frame& f, const std::string& base, WriteResult* r) {
    if (file_.ok() && (f.width != width_ || f.height != height_)) finish(r);
    std::string error;
    if (!file_.ok() && !start(f, series_file_base(base, ++files_, limit_ > 0), &error)) {
      r->lose(1, error);
      return false;
    }
    return true;
  }
  // Ends a file that holds the frames FILE.FRAMES gives it.
  void end_if_full(WriteResult* r) {
    if (file_.ok() && limit_ > 0 && frames_ + held_.count() >= limit_) finish(r);
  }
  bool start(const Frame& f, const std::string& base, std::string* error);
  bool make_data();
  bool make_columns();
  void put_held(WriteResult* r) { put(held_.pixels.data(), r); }
  void put(const std::uint16_t* pixels, WriteResult* r);
  bool append(const std::uint16_t* pixels, hsize_t k);
  bool append_chunks(const hsize_t* dims);
  void settle(hsize_t k, WriteResult* r);
  void finish(WriteResult* r);
  void give_up(const std::string& why, WriteResult* r);
  bool abandon(std::string* error, const std::string& what);
  bool release();

  bool deflate_;
  Hdf5Filter filter_;               // with an id: frames come as encoded chunks
  std::uint64_t stored_bytes_ = 0;  // of the chunks in the file
  SeriesInfo series_;
  std::unique_ptr<PlacedFile> placed_;
  std::string path_;
  Hid file_, entry_, data_group_, data_, text_type_;
  std::vector<Column> columns_;
  Hdf5StatsRows stats_;  // per-frame statistics, when they were on at the file's first frame
  Held held_;
  int width_ = 0, height_ = 0;
  hsize_t frames_ = 0;  // in the file
  hsize_t limit_ = 0;   // frames per file, 0: the run's
  std::uint64_t files_ = 0;  // files of the series begun
  std::int64_t last_utc_us_ = 0;
};

bool Hdf5Writer::start(const Frame& f, const std::string& base, std::string* error) {
  placed_ = std::make_unique<PlacedFile>(base + extension(), false);
  if (!placed_->open(error)) {
    placed_.reset();
    return false;
  }
  path_ = placed_->temp_path();
  if (placed_->room() <
      kEndRoom + static_cast<std::uint64_t>(f.width) * f.height * sizeof(std::uint16_t) + kFrameRoom) {
    *error = "no room left for a new HDF5 file " + path_ + " (disk full or file-size limit)";
    placed_.reset();
    return false;
  }
  Hid fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);  // needed for SWMR
  H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG);  // a close ends every object, also after a failure
  file_ = Hid(H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
  if (!file_.ok()) return abandon(error, "create");
  width_ = f.width;
  height_ = f.height;
  frames_ = 0;
  stored_bytes_ = 0;
  last_utc_us_ = 0;
  const std::string start_time = iso8601_utc(series_.start_utc_us ? series_.start_utc_us : f.meta.readout_utc_us);
  if (!set_text_attr(file_.get(), "default", "entry") || !set_text_attr(file_.get(), "creator", f.meta.software))
    return abandon(error, "file attributes");
  entry_ = group(file_.get(), "entry");
  if (!entry_.ok() || !set_text_attr(entry_.get(), "NX_class", "NXentry") ||
      !set_text_attr(entry_.get(), "default", "data") || !set_int_attr(entry_.get(), "complete", 0) ||
      !make_count_attrs(entry_.get()) || !write_text(entry_.get(), "start_time", start_time) ||
      !write_text(entry_.get(), "end_time", "") || !write_detector(entry_.get(), f.meta))
    return abandon(error, "entry");
  data_group_ = group(entry_.get(), "data");
  if (!data_group_.ok() || !set_text_attr(data_group_.get(), "NX_class", "NXdata") ||
      !set_text_attr(data_group_.get(), "signal", "data") || !make_data() || !make_columns())
    return abandon(error, "data group");
  if (!stats_.make(entry_.get(), f)) return abandon(error, "statistics group");
  // From here on readers may open the file; no object is added any more.
  if (H5Fstart_swmr_write(file_.get()) < 0) return abandon(error, "start of live reading");
  return true;
}

bool Hdf5Writer::make_data() {
  const hsize_t dims[3] = {0, static_cast<hsize_t>(height_), static_cast<hsize_t>(width_)};
  const hsize_t maxdims[3] = {H5S_UNLIMITED, dims[1], dims[2]};
  const hsize_t chunk[3] = {1, dims[1], dims[2]};
  Hid space(H5Screate_simple(3, dims, maxdims), H5Sclose);
  Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(dcpl.get(), 3, chunk);
  if (deflate_) {
    H5Pset_shuffle(dcpl.get());
    H5Pset_deflate(dcpl.get(), 1);  // the fast level: keeps up with the camera
  }
  if (filter_.id) {
    // Optional: the file is still made where the library lacks the filter.
    const std::vector<unsigned> cd = filter_.cd_values(width_, height_);
    if (H5Pset_filter(dcpl.get(), filter_.id, H5Z_FLAG_OPTIONAL, cd.size(), cd.data()) < 0) return false;
  }
  data_ = Hid(H5Dcreate2(data_group_.get(), "data", H5T_STD_U16LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
              H5Dclose);
  if (filter_.id && !(data_.ok() && set_double_attr(data_.get(), "compression_ratio", 0))) return false;
  return data_.ok() && set_text_attr(data_.get(), "units", "counts") &&
         set_text_attr(data_.get(), "interpretation", "image");
}

bool Hdf5Writer::make_columns() {
  columns_.clear();
  text_type_ = text_type();
  const Column table[] = {
      {"frame_counter", H5T_STD_U32LE, H5T_NATIVE_UINT32, nullptr, {}},
      {"event", H5T_STD_U64LE, H5T_NATIVE_UINT64, nullptr, {}},
      {"utc_us", H5T_STD_I64LE, H5T_NATIVE_INT64, "us", {}},
      {"exposure", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "s", {}},
      {"temperature", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "degC", {}},
      {"metadata", text_type_.get(), text_type_.get(), nullptr, {}},
  };
  const hsize_t dims[1] = {0}, maxdims[1] = {H5S_UNLIMITED}, chunk[1] = {256};
  for (const Column& row : table) {
    Hid space(H5Screate_simple(1, dims, maxdims), H5Sclose);
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(dcpl.get(), 1, chunk);
    Column c{
        row.name, row.file_type, row.mem_type, row.units,
        Hid(H5Dcreate2(data_group_.get(), row.name, row.file_type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
            H5Dclose)};
    if (!c.ds.ok() || (c.units && !set_text_attr(c.ds.get(), "units", c.units))) return false;
    columns_.push_back(std::move(c));
  }
  return true;
}

// Grows `ds` to dims[0] entries along its first axis and writes `k` entries at its end.
bool write_tail(hid_t ds, int rank, const hsize_t* dims, hsize_t k, hid_t mem_type, const void* values) {
  if (H5Dset_extent(ds, dims) < 0) return false;
  Hid file_space(H5Dget_space(ds), H5Sclose);
  hsize_t start[3] = {dims[0] - k, 0, 0};
  hsize_t count[3] = {k, rank > 1 ? dims[1] : 1, rank > 2 ? dims[2] : 1};
  if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) return false;
  Hid mem_space(H5Screate_simple(rank, count, nullptr), H5Sclose);
  return H5Dwrite(ds, mem_type, mem_space.get(), file_space.get(), H5P_DEFAULT, values) >= 0;
}

// Puts the `k` frames held (pixels at `pixels`) at the end of every dataset and flushes.
bool Hdf5Writer::append(const std::uint16_t* pixels, hsize_t k) {
  const hsize_t dims[3] = {frames_ + k, static_cast<hsize_t>(height_), static_cast<hsize_t>(width_)};
  if (filter_.id ? !append_chunks(dims) : !write_tail(data_.get(), 3, dims, k, H5T_NATIVE_UINT16, pixels)) return false;
  std::vector<const char*> json;
  for (const std::string& j : held_.json) json.push_back(j.c_str());
  const void* values[] = {held_.frame.data(),    held_.event.data(),       held_.utc_us.data(),
                          held_.exposure.data(), held_.temperature.data(), json.data()};
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (!write_tail(columns_[i].ds.get(), 1, dims, k, columns_[i].mem_type, values[i])) return false;
  if (!stats_.append(dims[0], k, held_.stats)) return false;
  return H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) >= 0;
}

// The held chunks as they are, one frame each, at the end of the data dataset
// (grown to `dims`); the compression ratio of the file so far beside them.
bool Hdf5Writer::append_chunks(const hsize_t* dims) {
  if (H5Dset_extent(data_.get(), dims) < 0) return false;
  for (std::size_t i = 0; i < held_.chunks.size(); ++i) {
    const hsize_t offset[3] = {frames_ + i, 0, 0};
    const std::vector<std::uint8_t>& c = held_.chunks[i];
    if (H5Dwrite_chunk(data_.get(), H5P_DEFAULT, 0, offset, c.size(), c.data()) < 0) return false;
  }
  stored_bytes_ += held_.chunk_bytes;
  const double raw = static_cast<double>(dims[0]) * dims[1] * dims[2] * sizeof(std::uint16_t);
  return rewrite_double_attr(data_.get(), "compression_ratio", stored_bytes_ ? raw / stored_bytes_ : 0);
}

void Hdf5Writer::put(const std::uint16_t* pixels, WriteResult* r) {
  const hsize_t k = held_.count();
  if (k == 0 || !file_.ok()) return;
  std::uint64_t need = kEndRoom;
  for (const std::string& j : held_.json)
    need +=
        (filter_.id ? 0 : static_cast<std::uint64_t>(width_) * height_ * sizeof(std::uint16_t)) + j.size() + kFrameRoom;
  need += held_.chunk_bytes;
  if (placed_->room() < need) {
    r->lose(k, "no room left for HDF5 frames in " + path_ + " (disk full or file-size limit)");
    held_.clear();
    return give_up(kNoRoom, r);
  }
  if (!append(pixels, k)) {
    r->lose(k, "HDF5 write of " + std::to_string(k) + " frame(s) failed for " + path_ + ": " + library_reason());
    held_.clear();
    return give_up("writing failed", r);
  }
  last_utc_us_ = held_.utc_us.back();
  held_.clear();
  settle(k, r);
}

// The `k` frames just flushed are in the file, unless the file lost its name.
void Hdf5Writer::settle(hsize_t k, WriteResult* r) {
  frames_ += k;
  if (!placed_->vanished()) {
    r->settled += k;
    return;
  }
  // Its directory was removed: the file ends here and is copied into the
  // directory made again.
  const hsize_t in_file = frames_;
  RunCounts counts = run_counts(series_, *r);
  counts.written += k;
  const bool ended = rewrite_text(entry_.get(), "end_time", iso8601_utc(last_utc_us_)) &&
                     write_count_attrs(entry_.get(), counts) && rewrite_int_attr(entry_.get(), "complete", 1);
  const bool closed = release() && ended;
  std::string error;
  if (closed && placed_->rescue(&error) && placed_->commit(&error)) {
    r->settled += k;
    r->files.push_back(placed_->final_path());
  } else {
    // Frames counted before are gone too.
    r->lose(in_file, "HDF5 file " + path_ + " was removed and could not be made again: " + error);
  }
  release();
  placed_.reset();
}

// Ends the file: the frames held, end time, closed, placed under its final name.
void Hdf5Writer::finish(WriteResult* r) {
  put_held(r);
  if (!file_.ok()) return;  // ended by a failure
  const bool ended =
      rewrite_text(entry_.get(), "end_time", iso8601_utc(last_utc_us_ ? last_utc_us_ : clock::now_us())) &&
      write_count_attrs(entry_.get(), run_counts(series_, *r)) && rewrite_int_attr(entry_.get(), "complete", 1);
  const bool closed = release();
  if (!ended || !closed) {
    // The frames flushed before are in the file: it is kept, marked.
    const std::string reason = library_reason();
    if (!closed) hdf5_cut_back(path_, frames_);
    std::string error;
    if (!placed_->keep_incomplete(&error))
      printftostderr(series_.location, "HDF5 file %s: %s", placed_->temp_path().c_str(), error.c_str());
    r->files.push_back(placed_->final_path().empty() ? placed_->temp_path() : placed_->final_path());
    printftostderr(series_.location, "HDF5 file %s could not be ended (%s): kept as %s", path_.c_str(), reason.c_str(),
                   r->files.back().c_str());
    placed_.reset();
    return;
  }
  std::string error;
  if (placed_->commit(&error))
    r->files.push_back(placed_->final_path());
  else
    r->lose(frames_, error);
  placed_.reset();
}

// When a write failed or would not fit: the file is cut back to the frames
// in it, closed as far as it goes and kept under a name that says it is
// incomplete (a file without a frame is removed).
void Hdf5Writer::give_up(const std::string& why, WriteResult* r) {
  const hsize_t dims[3] = {frames_, static_cast<hsize_t>(height_), static_cast<hsize_t>(width_)};
  bool cut = H5Dset_extent(data_.get(), dims) >= 0;
  for (Column& c : columns_) cut = H5Dset_extent(c.ds.get(), dims) >= 0 && cut;
  cut = stats_.cut(frames_) && cut;
  if (last_utc_us_) rewrite_text(entry_.get(), "end_time", iso8601_utc(last_utc_us_));
  write_count_attrs(entry_.get(), run_counts(series_, *r));
  H5Eclear2(H5E_DEFAULT);
  // A write that failed may have left longer datasets on disk than the
  // frames in them: the closed file is cut back once more.
  if (!release() || !cut || why != kNoRoom) hdf5_cut_back(path_, frames_);
  H5Eclear2(H5E_DEFAULT);
  std::string error;
  if (frames_ > 0) {
    if (!placed_->keep_incomplete(&error)) error = ", " + error;
    r->files.push_back(placed_->final_path().empty() ? placed_->temp_path() : placed_->final_path());
    printftostderr(series_.location, "HDF5 file ended after %llu frame(s) (%s), kept as %s%s",
                   static_cast<unsigned long long>(frames_), why.c_str(), r->files.back().c_str(), error.c_str());
  }
  placed_.reset();
}

bool Hdf5Writer::abandon(std::string* error, const std::string& what) {
  *error = "HDF5 " + what + " failed for " + path_ + ": " + library_reason();
  release();
  H5Eclear2(H5E_DEFAULT);
  placed_.reset();  // removes the temporary file
  return false;
}

// Closes every object of the file, the file last; false when closing the file failed.
bool Hdf5Writer::release() {
  columns_.clear();
  stats_.release();
  text_type_.reset();
  data_.reset();
  data_group_.reset();
  entry_.reset();
  return file_.reset();
}

}  // namespace

bool hdf5_cut_back(const std::string& path, std::uint64_t frames) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Hid fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  hbool_t clear = 1;  // what h5clear -s does: the flags of a writer that never ended
  if (H5Pexist(fapl.get(), "clear_status_flags") > 0) H5Pset(fapl.get(), "clear_status_flags", &clear);
  Hid file(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl.get()), H5Fclose);
  Hid data(file.ok() ? H5Gopen2(file.get(), "/entry/data", H5P_DEFAULT) : -1, H5Gclose);
  bool ok = data.ok();
  for (const char* name : {"data", "frame_counter", "event", "utc_us", "exposure", "temperature", "metadata"}) {
    if (!ok) break;
    Hid ds(H5Dopen2(data.get(), name, H5P_DEFAULT), H5Dclose);
    Hid space(ds.ok() ? H5Dget_space(ds.get()) : -1, H5Sclose);
    hsize_t dims[3] = {};
    const int rank = space.ok() ? H5Sget_simple_extent_dims(space.get(), dims, nullptr) : -1;
    if (rank < 1) continue;
    dims[0] = std::min<hsize_t>(dims[0], frames);
    ok = H5Dset_extent(ds.get(), dims) >= 0;
  }
  data.reset();
  ok = ok && file.ok() && hdf5_stats_cut_back(file.get(), frames);
  ok = file.reset() && ok;
  H5Eclear2(H5E_DEFAULT);
  return ok;
}

namespace {

[[maybe_unused]] const bool registered =
    register_image_format({"hdf5", [] { return std::unique_ptr<ImageWriter>(new Hdf5Writer(false)); }}) &&
    register_image_format({"hdf5-deflate", [] { return std::unique_ptr<ImageWriter>(new Hdf5Writer(true)); }});

}  // namespace

std::unique_ptr<Hdf5ChunkWriter> make_hdf5_chunk_writer(const Hdf5Filter& filter) {
  return std::make_unique<Hdf5Writer>(false, filter);
}

}  // namespace varox::detail
