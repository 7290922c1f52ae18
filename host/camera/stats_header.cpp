/*
 * Turns one frame's statistics into JSON text: the regions are parsed again only when their text
 * changed, the statistics are computed over the frame's pixels, and one entry is written for the
 * whole frame and one for each region. The parsed regions and result buffers carry over between
 * calls, so calls on one object must not overlap.
 */
#include "stats_header.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "stats_stage.h"
#include "varox/frame.h"
#include "varox/stats_history.h"

namespace varox::detail {

std::string FrameStatsJson::of(const Frame& f) {
  if (!f.stats) return {};
  const RegionsText& text = f.stats_regions;
  // Version 0 is unknown, so the texts are compared; an unchanged nonzero version skips even that.
  if ((text.version == 0 || text.version != regions_version_) && text.text != regions_text_) {
    regions_text_ = text.text;
    if (!parse_stats_regions(regions_text_, &regions_, nullptr)) regions_.clear();  // checked when written
  }
  regions_version_ = text.version;
  computer_.compute(f.pixels.data(), geometry_of(f.meta, f.width, f.height), regions_, &stats_);
  nlohmann::json regions = nlohmann::json::array();
  // stats_[0] is the whole frame, so stats_[k] belongs to regions_[k - 1].
  for (std::size_t k = 0; k < stats_.size(); ++k) {
    std::vector<double> v = stats_values(stats_[k], Alarm::ok, f.meta.frame);
    v[f_alarm] = std::numeric_limits<double>::quiet_NaN();
    nlohmann::json values = nlohmann::json::array();
    for (double d : v) values.push_back(std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr));
    nlohmann::json e = {{"name", k == 0 ? std::string("frame") : regions_[k - 1].name}, {"values", std::move(values)}};
    if (k > 0) {
      const StatsRegion& r = regions_[k - 1];
      e["region"] = {r.x0, r.y0, r.x1, r.y1};
    }
    regions.push_back(std::move(e));
  }
  return nlohmann::json{{"fields", stats_field_names}, {"regions", std::move(regions)}}.dump();
}

}  // namespace varox::detail
