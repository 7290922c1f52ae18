// HDF5 through the writer seam, in the NeXus layout: one file per run with
// the frames as one [frames, height, width] dataset grown a frame at a time.
//
//   /entry                       NXentry: start_time, end_time
//   /entry/instrument/detector   NXdetector: description, serial number,
//                                head model, sensor region, bit depth and the
//                                run's settings (with units)
//   /entry/data                  NXdata: data (signal, uint16, chunk = one
//                                frame), frame_counter, event, utc_us,
//                                exposure, temperature, metadata (JSON)
//
// The file is flushed after every frame, so a file left by a killed process
// opens and holds every frame written before the kill. A change of image size
// in a run ends the file; the next frame opens the next one.
#include <hdf5.h>

#include <cmath>
#include <memory>

#include "frame_meta.h"
#include "image_writer.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

// An HDF5 identifier closed by its own close function.
class Hid {
 public:
  // A default Hid holds -1, so ok() is false and nothing is closed until a real identifier is
  // moved in.
  Hid() = default;
  // HDF5 calls report failure with a negative identifier; wrapping one is harmless, because ok()
  // is then false and reset() skips the close.
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  // The source is set to -1 so that the identifier is closed once only. Columns move their Hid
  // when the vector grows and depend on this.
  Hid(Hid&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
  Hid& operator=(Hid&& o) noexcept {
    // Closes what this object held before taking over the new identifier, so reassigning a member
    // such as file_ does not leak the old one.
    reset();
    id_ = o.id_;
    close_ = o.close_;
    o.id_ = -1;
    return *this;
  }
  ~Hid() { reset(); }
  void reset() {
    if (id_ >= 0 && close_) close_(id_);
    id_ = -1;
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

// The parent must be open. A failed creation gives a Hid whose ok() is false, which callers test
// before they use the group.
Hid group(hid_t parent, const char* name) { return Hid(H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose); }

// A fixed-length UTF-8 string type that holds `value`.
Hid text_type(const std::string& value) {
  Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
  // HDF5 refuses a string size of 0, so an empty text gets a type of one byte.
  H5Tset_size(type.get(), value.empty() ? 1 : value.size());
  H5Tset_strpad(type.get(), H5T_STR_NULLTERM);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  return type;
}

// The same type serves as file type and memory type, so the bytes are stored without conversion.
// Only the creation of the attribute and the write are checked: a bad type or space makes the
// creation fail.
bool set_text_attr(hid_t obj, const char* name, const std::string& value) {
  Hid type = text_type(value);
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  Hid attr(H5Acreate2(obj, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return attr.ok() && H5Awrite(attr.get(), type.get(), value.empty() ? "" : value.c_str()) >= 0;
}

// As set_text_attr, but the text becomes a scalar dataset of its own under the parent.
bool write_text(hid_t parent, const char* name, const std::string& value) {
  Hid type = text_type(value);
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  Hid ds(H5Dcreate2(parent, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
  return ds.ok() && H5Dwrite(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, value.empty() ? "" : value.c_str()) >= 0;
}

// Numbers are stored as little-endian doubles whatever the host's byte order. With `units` null
// the dataset gets no units attribute, which suits plain counts and gains.
bool write_number(hid_t parent, const char* name, double value, const char* units) {
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  Hid ds(H5Dcreate2(parent, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
  if (!ds.ok() || H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0) return false;
  return !units || set_text_attr(ds.get(), "units", units);
}

std::string iso_utc(std::int64_t us) { return iso8601_utc(us); }

// The detector group: what describes the camera and the run's settings.
bool write_detector(hid_t entry, const FrameMeta& m) {
  // Both groups are closed when the function returns, on failure too. The first failed write ends
  // the function, and start() then drops the whole file.
  Hid instrument = group(entry, "instrument");
  if (!instrument.ok() || !set_text_attr(instrument.get(), "NX_class", "NXinstrument")) return false;
  Hid det = group(instrument.get(), "detector");
  if (!det.ok() || !set_text_attr(det.get(), "NX_class", "NXdetector")) return false;
  const hid_t d = det.get();
  // The table refers to the strings in `m` without copying them, so it is valid only while `m`
  // lives.
  struct Text {
    const char* name;
    const std::string& value;
  };
  const Text texts[] = {
      {"description", m.camera_model},      {"serial_number", m.serial_number},  {"head_model", m.head_model},
      {"acquisition_mode", m.acq_mode_name}, {"read_mode", m.read_mode_name},   {"trigger_mode", m.trigger_mode_name},
      {"horizontal_speed", m.hs_speed},     {"vertical_speed", m.vs_speed},     {"preamp_gain", m.preamp_gain},
      {"em_gain_mode", m.em_gain_mode_name}, {"shutter", m.shutter},             {"background", m.background_state},
      {"software", m.software},
  };
  for (const Text& t : texts)
    if (!write_text(d, t.name, t.value)) return false;
  struct Number {
    const char* name;
    double value;
    const char* units;
  };
  const Number numbers[] = {
      {"count_time", m.exposure_s, "s"},
      {"accumulation_cycle", m.accumulation_cycle_s, "s"},
      {"accumulations", m.accumulations, nullptr},
      {"bit_depth_readout", static_cast<double>(m.bit_depth), nullptr},
      {"x_binning", static_cast<double>(m.hbin), nullptr},
      {"y_binning", static_cast<double>(m.vbin), nullptr},
      {"region_x_start", static_cast<double>(m.x_start), "pixel"},
      {"region_x_end", static_cast<double>(m.x_end), "pixel"},
      {"region_y_start", static_cast<double>(m.y_start), "pixel"},
      {"region_y_end", static_cast<double>(m.y_end), "pixel"},
      {"sensor_x_size", static_cast<double>(m.sensor_width), "pixel"},
      {"sensor_y_size", static_cast<double>(m.sensor_height), "pixel"},
      {"temperature_set_point", m.set_point_c, "degC"},
      {"em_gain", m.em_gain, nullptr},
      {"mcp_gain", m.mcp_gain, nullptr},
      {"gate_delay", m.gate_delay, "s"},
      {"gate_width", m.gate_width, "s"},
  };
  for (const Number& n : numbers)
    if (!write_number(d, n.name, n.value, n.units)) return false;
  return true;
}

// A one-dimensional dataset that grows by one value per frame.
struct Column {
  // Columns are matched by position with the values in append(). The two type identifiers are
  // borrowed and not closed here: for "metadata" they are text_type_, which must stay open as long
  // as the column is written.
  const char* name;
  hid_t file_type;
  hid_t mem_type;
  const char* units;
  Hid ds;
};

class Hdf5Writer : public ImageWriter {
 public:
  explicit Hdf5Writer(bool deflate) : deflate_(deflate) {}
  ~Hdf5Writer() override {
    // A writer destroyed in mid-series still ends its file and places it under the final name;
    // path and error text are dropped because nobody is left to take them.
    std::string w, e;
    close_series(&w, &e);
  }
  const char* format() const override { return deflate_ ? "hdf5-deflate" : "hdf5"; }
  const char* extension() const override { return ".h5"; }
  bool file_per_frame() const override { return false; }
  bool open_series(const SeriesInfo& series, std::string*) override {
    // No file is made yet: the dataset needs the image size, known only from the first frame. A
    // series without frames therefore leaves no file.
    series_ = series;
    return true;
  }

  bool write_frame(const Frame& f, const std::string& base, std::string* written, std::string* error) override {
    // With a file open at 512 x 512, a frame of 256 x 256 first finishes that file, whose path
    // goes to *written, and then starts another for itself. If finishing fails, this frame is not
    // written, but the file has been released, so the next call starts afresh.
    if (file_.ok() && (f.width != width_ || f.height != height_) && !finish(written, error)) return false;
    if (!file_.ok() && !start(f, base, error)) return false;
    return append(f, error);
  }

  bool close_series(std::string* written, std::string* error) override {
    // With no file open this is a success and *written stays untouched, so closing twice does no
    // harm.
    if (!file_.ok()) return true;
    return finish(written, error);
  }

 private:
  // Returns false in every case so that callers can return its result directly. `error` must not
  // be null.
  bool fail(std::string* error, const std::string& what) {
    *error = "HDF5 " + what + " failed for " + (placed_ ? placed_->temp_path() : std::string("file"));
    return false;
  }

  bool start(const Frame& f, const std::string& base, std::string* error) {
    // An existing file of the same name is kept and this one gets a numbered name, for instance
    // when a size change starts a second file with the same base.
    placed_ = std::make_unique<PlacedFile>(base + extension(), false);
    if (!placed_->open(error)) {
      placed_.reset();
      return false;
    }
    // PlacedFile has already created the temporary file, so HDF5 must truncate it; an exclusive
    // create would fail on the existing name.
    file_ = Hid(H5Fcreate(placed_->temp_path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file_.ok()) return abandon(error, "create");
    // Set before make_data(), which takes the dataset's dimensions from these members.
    width_ = f.width;
    height_ = f.height;
    frames_ = 0;
    // The "default" attributes and "signal" form the path by which a NeXus reader finds the
    // images: file to entry, entry to data group, data group to the dataset "data".
    if (!set_text_attr(file_.get(), "default", "entry") || !set_text_attr(file_.get(), "creator", f.meta.software))
      return abandon(error, "file attributes");
    entry_ = group(file_.get(), "entry");
    // The start time is that of the series; if it is zero, the readout time of this first frame
    // stands in.
    if (!entry_.ok() || !set_text_attr(entry_.get(), "NX_class", "NXentry") || !set_text_attr(entry_.get(), "default", "data") ||
        !write_text(entry_.get(), "start_time", iso_utc(series_.start_utc_us ? series_.start_utc_us : f.meta.readout_utc_us)) ||
        !write_detector(entry_.get(), f.meta))
      return abandon(error, "entry");
    data_group_ = group(entry_.get(), "data");
    if (!data_group_.ok() || !set_text_attr(data_group_.get(), "NX_class", "NXdata") ||
        !set_text_attr(data_group_.get(), "signal", "data") || !make_data() || !make_columns())
      return abandon(error, "data group");
    return true;
  }

  bool make_data() {
    // The dataset begins with zero frames and may grow without limit along the first axis only.
    // HDF5 allows such growth only for chunked datasets. With one frame to a chunk, each append
    // fills a whole chunk and never has to rewrite an earlier one.
    const hsize_t dims[3] = {0, static_cast<hsize_t>(height_), static_cast<hsize_t>(width_)};
    const hsize_t maxdims[3] = {H5S_UNLIMITED, dims[1], dims[2]};
    const hsize_t chunk[3] = {1, dims[1], dims[2]};
    Hid space(H5Screate_simple(3, dims, maxdims), H5Sclose);
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(dcpl.get(), 3, chunk);
    if (deflate_) {
      // Filters run in the order they are added: shuffle first groups the low and the high bytes
      // of the pixels, which usually helps deflate to pack them.
      H5Pset_shuffle(dcpl.get());
      H5Pset_deflate(dcpl.get(), 1);  // the fast level: keeps up with the camera
    }
    data_ = Hid(H5Dcreate2(data_group_.get(), "data", H5T_STD_U16LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
    return data_.ok() && set_text_attr(data_.get(), "units", "counts");
  }

  bool make_columns() {
    columns_.clear();
    // The order of these calls is the order of values[] in append(); a column added, removed or
    // moved here needs the same change there.
    auto add = [&](const char* name, hid_t file_type, hid_t mem_type, const char* units) {
      columns_.push_back(Column{name, file_type, mem_type, units, Hid()});
    };
    add("frame_counter", H5T_STD_U32LE, H5T_NATIVE_UINT32, nullptr);
    add("event", H5T_STD_U64LE, H5T_NATIVE_UINT64, nullptr);
    add("utc_us", H5T_STD_I64LE, H5T_NATIVE_INT64, "us");
    add("exposure", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "s");
    add("temperature", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "degC");
    text_type_ = Hid(H5Tcopy(H5T_C_S1), H5Tclose);
    // JSON texts differ in length from frame to frame, so the type is variable-length. HDF5 then
    // expects the address of a char pointer in memory, not the characters themselves.
    H5Tset_size(text_type_.get(), H5T_VARIABLE);
    H5Tset_cset(text_type_.get(), H5T_CSET_UTF8);
    add("metadata", text_type_.get(), text_type_.get(), nullptr);
    // One chunk holds the values of 256 frames, so a run of 1000 frames takes four chunks per
    // column.
    const hsize_t dims[1] = {0}, maxdims[1] = {H5S_UNLIMITED}, chunk[1] = {256};
    for (Column& c : columns_) {
      Hid space(H5Screate_simple(1, dims, maxdims), H5Sclose);
      Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
      H5Pset_chunk(dcpl.get(), 1, chunk);
      c.ds = Hid(H5Dcreate2(data_group_.get(), c.name, c.file_type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
      if (!c.ds.ok() || (c.units && !set_text_attr(c.ds.get(), "units", c.units))) return false;
    }
    return true;
  }

  // Grows `ds` to `n` entries along its first axis and writes `value` as the last.
  static bool write_last(hid_t ds, int rank, const hsize_t* dims, hid_t mem_type, const void* value) {
    // The dataset must grow before its dataspace is fetched; the old space would not contain the
    // new last entry, and the selection would lie outside it.
    if (H5Dset_extent(ds, dims) < 0) return false;
    Hid file_space(H5Dget_space(ds), H5Sclose);
    // For the third frame of 512 rows and 640 columns, dims is {3, 512, 640}, start {2, 0, 0} and
    // count {1, 512, 640}. With rank 1 only the first element of each is used. dims[0] must be at
    // least 1.
    hsize_t start[3] = {dims[0] - 1, 0, 0};
    hsize_t count[3] = {1, rank > 1 ? dims[1] : 1, rank > 2 ? dims[2] : 1};
    if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) return false;
    Hid mem_space(H5Screate_simple(rank, count, nullptr), H5Sclose);
    return H5Dwrite(ds, mem_type, mem_space.get(), file_space.get(), H5P_DEFAULT, value) >= 0;
  }

  bool append(const Frame& f, std::string* error) {
    // The index comes from frames_, which moves on only after the pixels and all columns are
    // written. If one of those writes fails, the next frame goes to the same index, so the
    // datasets stay in step.
    const hsize_t n = frames_ + 1;
    const hsize_t dims[3] = {n, static_cast<hsize_t>(height_), static_cast<hsize_t>(width_)};
    // HDF5 reads height_ times width_ 16-bit values from the buffer, rows packed without gaps.
    // write_frame() has made sure that the frame's size equals these members.
    if (!write_last(data_.get(), 3, dims, H5T_NATIVE_UINT16, f.pixels.data())) return fail(error, "write of frame data");
    const std::string json = frame_meta_json(f.meta);
    const char* json_c = json.c_str();
    // These are untyped pointers, so the compiler cannot check them: each field's type must match
    // the mem_type given at the same position in make_columns().
    const void* values[] = {&f.meta.frame, &f.meta.event, &f.meta.readout_utc_us, &f.meta.exposure_s, &f.meta.temperature_c, &json_c};
    // The columns have rank 1, so write_last() reads only dims[0], the frame count, from the array
    // shared with the image data.
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (!write_last(columns_[i].ds.get(), 1, dims, columns_[i].mem_type, values[i])) return fail(error, "write of frame metadata");
    frames_ = n;
    last_utc_us_ = f.meta.readout_utc_us;
    // Flushed frame by frame: a reader (or the file left by a crash) sees every frame written.
    if (H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) < 0) return fail(error, "flush");
    return true;
  }

  // Ends the file: end time, closed, placed under its final name.
  bool finish(std::string* written, std::string* error) {
    // Written first, while the entry group is still open. If no readout time is held, the present
    // time is used.
    bool ok = write_text(entry_.get(), "end_time", iso_utc(last_utc_us_ ? last_utc_us_ : clock::now_us()));
    // HDF5 must have closed the file before commit() moves it, so that its last data are written
    // out.
    release();
    if (!ok) {
      *error = "HDF5 end time could not be written";
      // Dropped without a commit, so the temporary file is removed and nothing appears under the
      // final name.
      placed_.reset();
      return false;
    }
    const bool placed = placed_->commit(error);
    // The path must be copied before placed_ is reset, and it is valid only after a successful
    // commit.
    if (placed) *written = placed_->final_path();
    placed_.reset();
    return placed;
  }

  bool abandon(std::string* error, const std::string& what) {
    // The message names the temporary path, so it has to be built before placed_ is reset.
    fail(error, what);
    release();
    placed_.reset();  // removes the temporary file
    return false;
  }

  // The file goes last: by default HDF5 keeps a file open behind H5Fclose as long as objects in it
  // are open. The columns go before text_type_, whose identifier the metadata column borrows.
  void release() {
    columns_.clear();
    text_type_.reset();
    data_.reset();
    data_group_.reset();
    entry_.reset();
    file_.reset();
  }

  bool deflate_;
  SeriesInfo series_;
  std::unique_ptr<PlacedFile> placed_;
  Hid file_, entry_, data_group_, data_, text_type_;
  std::vector<Column> columns_;
  int width_ = 0, height_ = 0;
  // The number of frames fully written to the current file, and so also the index of the next one.
  hsize_t frames_ = 0;
  std::int64_t last_utc_us_ = 0;
};

}  // namespace

// The initialiser of the static runs once, when the first writer is made; later calls only build a
// writer.
std::unique_ptr<ImageWriter> make_hdf5_writer(bool deflate) {
  // The library prints its own error stack on failure; our lines say what failed.
  static const bool quiet = [] { return H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0; }();
  (void)quiet;
  return std::make_unique<Hdf5Writer>(deflate);
}

}  // namespace varox::detail
