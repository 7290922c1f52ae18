// Per-frame statistics in an HDF5 file: /entry/statistics, an NXcollection
// with one [frames, fields] dataset of doubles per region ("frame" for the
// whole frame, then the regions of STATS.REGIONS as they were at the file's
// first frame), one row per frame in the order of the frames in /entry/data.
// The fields are those of STATS.FRAME (attribute "fields"); the alarm state
// is not kept in files (NaN). A file whose first frame came with the
// statistics off has none.
#pragma once

#include <hdf5.h>

#include <vector>

#include "frame_stats.h"

namespace varox {
struct Frame;
}

namespace varox::detail {

class Hdf5StatsRows {
 public:
  Hdf5StatsRows() = default;
  ~Hdf5StatsRows() { release(); }
  Hdf5StatsRows(const Hdf5StatsRows&) = delete;
  Hdf5StatsRows& operator=(const Hdf5StatsRows&) = delete;

  // At the start of a file, before readers may open it: takes the regions of
  // its first frame and makes the datasets. False when HDF5 failed.
  bool make(hid_t entry, const Frame& first);
  // The rows of one frame (every dataset's), appended to `rows`.
  void add(const Frame& f, std::vector<double>* rows);
  // Grows every dataset to `frames` rows and writes the last `k` from `rows`.
  bool append(hsize_t frames, hsize_t k, const std::vector<double>& rows);
  // Every dataset back to `frames` rows.
  bool cut(hsize_t frames);
  void release();

 private:
  bool on_ = false;
  std::vector<StatsRegion> regions_;
  std::vector<hid_t> datasets_;  // "frame", then one per region
  StatsComputer computer_;
  std::vector<RegionStats> stats_;  // of the frame being added
  std::vector<double> slot_;  // scratch: one dataset's rows
};

// Cuts the statistics datasets of an open file back to `frames` rows (a file
// without them is left as it is). False when a dataset could not be cut.
bool hdf5_stats_cut_back(hid_t file, hsize_t frames);

}  // namespace varox::detail
