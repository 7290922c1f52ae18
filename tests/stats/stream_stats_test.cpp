// The statistics a frame-stream header carries: those of the frame's own
// pixels over the regions it was handed over with, only for frames handed
// over with the statistics on.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "frame_stats.h"
#include "frame_stream.h"
#include "stats_header.h"
#include "stats_stage.h"
#include "varox/frame.h"

namespace vd = varox::detail;
using nlohmann::json;

namespace {

varox::Frame binned_frame(int seed) {
  varox::Frame f;
  f.width = 40, f.height = 12;
  f.meta.frame = 30 + seed;
  f.meta.x_start = 11, f.meta.y_start = 5, f.meta.hbin = 2, f.meta.vbin = 3, f.meta.bit_depth = 16;
  for (int i = 0; i < f.width * f.height; ++i)
    f.pixels.push_back(static_cast<std::uint16_t>(50 + (i * 37 + seed) % 700));
  f.stats = true;
  f.stats_regions = "beam 21 8 60 25; off 500 500 600 600";
  return f;
}

}  // namespace

TEST(StreamStatistics, TheHeaderCarriesTheStatisticsOfTheFramesPixels) {
  vd::FrameStatsJson stats;
  for (int seed : {1, 2}) {  // a second frame: no value is left from the first
    const varox::Frame f = binned_frame(seed);
    const json h = json::parse(vd::stream_frame_header(f, "none", stats.of(f)));
    ASSERT_TRUE(h.contains("statistics")) << h.dump();
    const json& s = h["statistics"];
    ASSERT_EQ(s["fields"].size(), static_cast<std::size_t>(vd::stats_field_count));
    EXPECT_EQ(s["fields"][vd::f_centroid_x], "centroid_x");
    ASSERT_EQ(s["regions"].size(), 3u);
    const vd::FrameGeometry g = vd::geometry_of(f.meta, f.width, f.height);
    const vd::StatsRegion beam{"beam", 21, 8, 60, 25}, off{"off", 500, 500, 600, 600};
    const vd::StatsRegion* regions[] = {nullptr, &beam, &off};
    vd::StatsComputer c;
    for (std::size_t k = 0; k < 3; ++k) {
      const json& r = s["regions"][k];
      EXPECT_EQ(r["name"], k == 0 ? "frame" : regions[k]->name);
      EXPECT_EQ(r.contains("region"), k > 0);
      const std::vector<double> want =
          vd::stats_values(c.compute(f.pixels.data(), g, regions[k]), vd::Alarm::ok, f.meta.frame);
      for (int i = 0; i < vd::stats_field_count; ++i) {
        const json& got = r["values"][i];
        if (i == vd::f_alarm || std::isnan(want[i]))
          EXPECT_TRUE(got.is_null()) << k << " " << vd::stats_field_name(i);
        else
          EXPECT_EQ(got.get<double>(), want[i]) << k << " " << vd::stats_field_name(i);
      }
    }
    EXPECT_GT(s["regions"][1]["values"][vd::f_pixels].get<double>(), 0);
    EXPECT_EQ(s["regions"][1]["region"], json::array({21, 8, 60, 25}));
    EXPECT_EQ(s["regions"][2]["values"][vd::f_cover], static_cast<int>(vd::Cover::outside));
  }
  varox::Frame without = binned_frame(3);
  without.stats = false;
  EXPECT_EQ(stats.of(without), "");
  EXPECT_FALSE(json::parse(vd::stream_frame_header(without, "none", stats.of(without))).contains("statistics"));
}

// Frames carry the regions' text with the count of its stores: the header
// follows each change, whether the count is known or not.
TEST(StreamStatistics, RegionsFollowTheTextEachFrameCarries) {
  vd::FrameStatsJson stats;
  const struct {
    const char* text;
    std::uint64_t version;
    std::vector<std::string> names;
  } frames[] = {
      {"a 1 1 4 4", 1, {"frame", "a"}},
      {"a 1 1 4 4", 1, {"frame", "a"}},
      {"b 1 1 4 4; c 2 2 5 5", 2, {"frame", "b", "c"}},
      {"d 1 1 4 4", 0, {"frame", "d"}},  // not known: the text decides
      {"d 1 1 4 4", 3, {"frame", "d"}},
      {"", 4, {"frame"}},
  };
  for (const auto& fr : frames) {
    SCOPED_TRACE(fr.text);
    varox::Frame f = binned_frame(1);
    f.stats_regions = varox::RegionsText(fr.text, fr.version);
    const json s = json::parse(stats.of(f));
    std::vector<std::string> names;
    for (const json& r : s["regions"]) names.push_back(r["name"]);
    EXPECT_EQ(names, fr.names);
  }
}
