// The statistics of a frame as the frame stream's header carries them:
// computed from the frame's own pixels over the regions of STATS.REGIONS as
// they were when the frame was handed over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame_stats.h"

namespace varox {
struct Frame;
}

namespace varox::detail {

class FrameStatsJson {
 public:
  // {"fields": [...], "regions": [{"name": "frame", "values": [...]},
  // {"name", "region": [x0, y0, x1, y1], "values"}, ...]} for a frame handed
  // over with the statistics on; "" for one without. Values in the order of
  // "fields", null where there is none; the alarm state is null (it belongs
  // to the published values, against the limits in force then).
  std::string of(const Frame& f);

 private:
  StatsComputer computer_;
  std::string regions_text_ = "\x01";  // parsed last (none yet)
  std::uint64_t regions_version_ = 0;  // of the frame before (0: not known)
  std::vector<StatsRegion> regions_;
  std::vector<RegionStats> stats_;
};

}  // namespace varox::detail
