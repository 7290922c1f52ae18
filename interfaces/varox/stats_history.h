// The statistics a camera location published lately, kept for plots: the
// values of the whole frame and of each region at each update (STATS.RATE
// times a second at most), the newest stats_history_updates of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varox {

// The values of one region at one update, in this order (STATS.FRAME's).
inline constexpr std::array<const char*, 16> stats_field_names = {
    "cover", "alarm", "pixels",     "sum",        "mean",    "min",     "max",       "max_x",
    "max_y", "std",   "centroid_x", "centroid_y", "sigma_x", "sigma_y", "saturated", "frame"};
inline constexpr std::size_t stats_values_per_region = stats_field_names.size();

// Updates a location keeps: 5 minutes at the default 10 a second. With the
// whole frame and 8 regions an update holds 9 x 16 doubles (1152 bytes), so
// the history of a location stays below 3.6 MB.
inline constexpr std::size_t stats_history_updates = 3000;

struct StatsUpdate {
  std::uint64_t seq = 0;     // number of the update, from 1, never reused
  std::int64_t time_ms = 0;  // when it was published (process clock, ms since the epoch)
  // "frame", then the regions' names in STATS.REGIONS order (shared by the
  // updates of the same regions).
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<double> values;  // names->size() x stats_values_per_region; NaN: none
};

}  // namespace varox
