/*
 * Keeps per-frame image statistics in an HDF5 file: one growing table for the whole frame and one
 * for each region, a row per frame and a column per statistic. The first frame given to make()
 * decides whether tables exist and which regions they cover, and that layout holds for later
 * frames. add() then computes rows into a buffer of the caller's, and append() writes a batch of
 * them, splitting it by table. cut() shortens the open tables, while hdf5_stats_cut_back() does so
 * in a file by looking the tables up by name.
 */
#include "hdf5_stats.h"

#include <algorithm>
#include <limits>
#include <string>

#include "stats_stage.h"
#include "varox/frame.h"

namespace varox::detail {

namespace {

constexpr hsize_t kFields = stats_field_count;

bool text_attr(hid_t obj, const char* name, const std::string& value) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attr = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  // A variable-length string is written through the address of a char pointer, not from the
  // characters themselves.
  const char* c = value.c_str();
  const bool ok = attr >= 0 && H5Awrite(attr, type, &c) >= 0;
  if (attr >= 0) H5Aclose(attr);
  H5Sclose(space);
  H5Tclose(type);
  return ok;
}

bool int_attr(hid_t obj, const char* name, const std::vector<int>& v) {
  const hsize_t n = v.size();
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const hid_t attr = H5Acreate2(obj, name, H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
  const bool ok = attr >= 0 && H5Awrite(attr, H5T_NATIVE_INT, v.data()) >= 0;
  if (attr >= 0) H5Aclose(attr);
  H5Sclose(space);
  return ok;
}

// Starts with no rows and no upper limit on them; HDF5 allows such a dataset only with a chunked
// layout, here 256 rows to a chunk.
hid_t make_dataset(hid_t group, const std::string& name) {
  const hsize_t dims[2] = {0, kFields}, maxdims[2] = {H5S_UNLIMITED, kFields}, chunk[2] = {256, kFields};
  const hid_t space = H5Screate_simple(2, dims, maxdims);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 2, chunk);
  const hid_t ds = H5Dcreate2(group, name.c_str(), H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Pclose(dcpl);
  H5Sclose(space);
  return ds;
}

bool set_rows(hid_t ds, hsize_t frames) {
  const hsize_t dims[2] = {frames, kFields};
  return H5Dset_extent(ds, dims) >= 0;
}

}  // namespace

bool Hdf5StatsRows::make(hid_t entry, const Frame& first) {
  release();
  on_ = first.stats;
  regions_.clear();
  if (!on_) return true;
  // Regions that do not parse leave only the whole-frame table.
  if (!parse_stats_regions(first.stats_regions, &regions_, nullptr)) regions_.clear();
  const hid_t group = H5Gcreate2(entry, "statistics", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (group < 0) return false;
  std::string fields;
  for (int k = 0; k < stats_field_count; ++k) fields += (k ? " " : "") + std::string(stats_field_name(k));
  bool ok = text_attr(group, "NX_class", "NXcollection") && text_attr(group, "fields", fields) &&
            text_attr(group, "positions", "sensor pixels, 1-based; the alarm state is not kept (NaN)");
  for (std::size_t k = 0; ok && k <= regions_.size(); ++k) {
    const hid_t ds = make_dataset(group, k == 0 ? "frame" : regions_[k - 1].name);
    // Listed before its attributes are written, so release() closes it even when one of them
    // fails.
    if (ds >= 0) datasets_.push_back(ds);
    ok = ds >= 0 && text_attr(ds, "fields", fields);
    if (ok && k > 0) {
      const StatsRegion& r = regions_[k - 1];
      ok = int_attr(ds, "region", {r.x0, r.y0, r.x1, r.y1});
    }
  }
  H5Gclose(group);
  return ok;
}

// Appends one row per table, whole frame first, then the regions in order. A frame without
// statistics still gets rows, all NaN, so row numbers stay in step with frames.
void Hdf5StatsRows::add(const Frame& f, std::vector<double>* rows) {
  if (!on_) return;
  if (f.stats) computer_.compute(f.pixels.data(), geometry_of(f.meta, f.width, f.height), regions_, &stats_);
  for (std::size_t k = 0; k <= regions_.size(); ++k) {
    std::vector<double> v(kFields, std::numeric_limits<double>::quiet_NaN());
    if (f.stats) v = stats_values(stats_[k], Alarm::ok, f.meta.frame);
    v[f_alarm] = std::numeric_limits<double>::quiet_NaN();
    rows->insert(rows->end(), v.begin(), v.end());
  }
}

// `frames` is the row count after the append, so it must be at least `k`: with frames 10 and k 4,
// rows 6 to 9 are written. A failure can leave earlier tables longer than later ones.
bool Hdf5StatsRows::append(hsize_t frames, hsize_t k, const std::vector<double>& rows) {
  if (!on_ || k == 0) return true;
  const std::size_t per_frame = datasets_.size() * kFields;
  if (rows.size() < k * per_frame) return false;
  for (std::size_t d = 0; d < datasets_.size(); ++d) {
    slot_.clear();
    for (hsize_t i = 0; i < k; ++i) {
      // With three tables, frame 1's row for table 2 starts at (1 * 3 + 2) * kFields.
      const double* row = rows.data() + i * per_frame + d * kFields;
      slot_.insert(slot_.end(), row, row + kFields);
    }
    if (!set_rows(datasets_[d], frames)) return false;
    const hid_t file_space = H5Dget_space(datasets_[d]);
    const hsize_t start[2] = {frames - k, 0}, count[2] = {k, kFields};
    const hid_t mem_space = H5Screate_simple(2, count, nullptr);
    const bool ok = H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
                    H5Dwrite(datasets_[d], H5T_NATIVE_DOUBLE, mem_space, file_space, H5P_DEFAULT, slot_.data()) >= 0;
    H5Sclose(mem_space);
    H5Sclose(file_space);
    if (!ok) return false;
  }
  return true;
}

bool Hdf5StatsRows::cut(hsize_t frames) {
  bool ok = true;
  // set_rows() stands before `&& ok` so that a failure does not keep the remaining tables from
  // being cut.
  for (hid_t ds : datasets_) ok = set_rows(ds, frames) && ok;
  return ok;
}

void Hdf5StatsRows::release() {
  for (hid_t ds : datasets_) H5Dclose(ds);
  datasets_.clear();
}

bool hdf5_stats_cut_back(hid_t file, hsize_t frames) {
  if (H5Lexists(file, "/entry/statistics", H5P_DEFAULT) <= 0) return true;
  const hid_t group = H5Gopen2(file, "/entry/statistics", H5P_DEFAULT);
  if (group < 0) return false;
  hsize_t n = 0;
  H5Gget_num_objs(group, &n);
  bool ok = true;
  for (hsize_t i = 0; i < n; ++i) {
    char name[256];
    if (H5Gget_objname_by_idx(group, i, name, sizeof name) <= 0) continue;
    const hid_t ds = H5Dopen2(group, name, H5P_DEFAULT);
    if (ds < 0) continue;
    const hid_t space = H5Dget_space(ds);
    hsize_t dims[2] = {};
    if (H5Sget_simple_extent_dims(space, dims, nullptr) == 2) {
      // Only shortens: with frames 10, a table of 12 rows drops to 10 and one of 7 keeps its 7.
      dims[0] = std::min(dims[0], frames);
      ok = H5Dset_extent(ds, dims) >= 0 && ok;
    }
    H5Sclose(space);
    H5Dclose(ds);
  }
  H5Gclose(group);
  return ok;
}

}  // namespace varox::detail
