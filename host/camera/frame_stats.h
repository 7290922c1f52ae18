// Statistics of a frame over named regions given in sensor pixels: sum, mean,
// minimum, maximum and its position, standard deviation, centroid and second
// moments, saturated pixels. One pass over the frame for the whole frame and
// all regions, exact integer sums. Positions are in sensor pixels (1-based,
// the centre of a binned pixel), so they do not change with binning or the
// readout region.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_stats_sums.h"

namespace varox {
struct FrameMeta;
}

namespace varox::detail {

inline constexpr int max_stats_regions = 8;

// A named rectangle in sensor pixels, 1-based and inclusive.
struct StatsRegion {
  std::string name;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const StatsRegion&, const StatsRegion&) = default;
};

// The ";"-separated entries of a statistics setting, numbered from 1 (blank
// ones included, so that a refusal names the entry the client wrote).
std::vector<std::pair<int, std::string>> stats_entries(std::string_view text);

// Parses "name x0 y0 x1 y1; ..." (at most max_stats_regions, names of
// letters, digits, '_' and '-', unique, not "frame"). An empty text is no
// region. False with a reason when the text is not valid.
bool parse_stats_regions(std::string_view text, std::vector<StatsRegion>* out, std::string* error);

// Where a frame's binned pixels lie on the sensor.
struct FrameGeometry {
  int width = 0, height = 0;     // binned pixels of the frame
  int x_start = 1, y_start = 1;  // sensor pixel of the first binned pixel's corner
  int hbin = 1, vbin = 1;
  bool one_line = false;             // a spectrum: statistics over x only
  std::uint16_t saturation = 65535;  // values at or above it count as saturated
  friend bool operator==(const FrameGeometry&, const FrameGeometry&) = default;
};
FrameGeometry geometry_of(const FrameMeta& meta, int width, int height);

// How a region met the frame: wholly inside it, partly (clipped to the
// frame), or not at all (no pixel: the numbers are empty).
enum class Cover : int { inside = 0, clipped = 1, outside = 2 };

struct RegionStats {
  Cover cover = Cover::outside;
  std::uint64_t pixels = 0, sum = 0, saturated = 0;
  std::uint16_t min = 0, max = 0;
  // NaN when there is no pixel (or no signal, for the centroid and moments;
  // for one-line frames every y value).
  double mean, stddev, max_x, max_y, centroid_x, centroid_y, sigma_x, sigma_y;
  RegionStats();
};

// A number of a slot (the whole frame or a region) as a quotient of numbers
// converted once from exact integers: num / den, or sqrt(num) / den for a
// spread. NaN where there is no such number.
struct Quotient {
  double num = std::numeric_limits<double>::quiet_NaN(), den = 1;
};

// Computes the statistics of regions of frames; keeps its scratch memory
// from one call to the next. Not for use by several threads at once.
// The values of one slot (the whole frame or a region) as its property holds
// them, in this order. An empty list: no such region.
enum StatsField : int {
  f_cover,
  f_alarm,
  f_pixels,
  f_sum,
  f_mean,
  f_min,
  f_max,
  f_max_x,
  f_max_y,
  f_std,
  f_centroid_x,
  f_centroid_y,
  f_sigma_x,
  f_sigma_y,
  f_saturated,
  f_frame,
  stats_field_count
};
const char* stats_field_name(int field);
class StatsComputer {
 public:
  // `region` null: the whole frame. The binned pixels that lie wholly inside
  // the region count; a one-line frame takes the region's x range only.
  RegionStats compute(const std::uint16_t* pixels, const FrameGeometry& g, const StatsRegion* region);
  // The whole frame and every region in one pass over the pixels: out[0] the
  // whole frame's, out[1 + k] region k's (the same values as one by one).
  void compute(const std::uint16_t* pixels, const FrameGeometry& g, std::span<const StatsRegion> regions,
               std::vector<RegionStats>* out);

 private:
  void run(const std::uint16_t* pixels, const FrameGeometry& g, const StatsRegion* const* regions, std::size_t count,
           RegionStats* out);

  // Scratch memory kept from one call to the next.
  std::vector<std::uint32_t> columns_;   // column sums of a band of rows
  std::vector<long> bounds_, ybounds_;   // segment bounds of a band; band bounds
  std::vector<SegmentSums> segments_;    // of the rows scanned together
  std::vector<std::uint64_t> row_sums_;  // of each of those rows' segments
  std::vector<SlotSums> slots_;          // the whole frame and the regions
  std::vector<const StatsRegion*> which_;
  void scan_band(const std::uint16_t* pixels, const FrameGeometry& g, std::size_t band);
  void add_rows(const std::uint16_t* rows, const FrameGeometry& g, long y0, long count, int segments);
  void add_moments(const std::uint16_t* pixels, const FrameGeometry& g, long y0, long y1);
  void run_line(const std::uint16_t* line, const FrameGeometry& g, std::size_t count, RegionStats* out);
  void finish_all(const FrameGeometry& g, std::size_t count, RegionStats* out);
  void settle(const FrameGeometry& g, std::size_t count, std::size_t n, RegionStats* out);
  std::vector<LineSums> line_sums_;       // of a one-line frame's segments
  std::vector<Quotient> ratios_, roots_;  // of the slots' numbers
  std::vector<double> values_;

  // The slots' spans and the bands of the last geometry and regions, kept
  // while they stay the same.
  struct Band {
    long y0, y1;
    std::size_t bounds_at, bounds_count;  // its segment bounds in plan_bounds_
  };
  bool same_plan(const FrameGeometry& g, const StatsRegion* const* regions, std::size_t count) const;
  void make_plan(const FrameGeometry& g, const StatsRegion* const* regions, std::size_t count);
  void plan_band(long y0, long y1);
  bool planned_ = false;
  FrameGeometry plan_g_;
  std::vector<int> plan_key_;  // per slot: a region (1) or the whole frame (0), x0, y0, x1, y1
  std::vector<SlotSums> plan_slots_;
  std::vector<Cover> plan_cover_;
  std::vector<std::size_t> plan_same_;  // per slot: the first slot of the same pixels
  std::vector<Band> bands_;
  std::vector<long> plan_bounds_;
  std::vector<int> plan_segs_;  // per band and slot: its first and last segment
};

}  // namespace varox::detail
