// Statistics of regions of frames, checked against numpy's on the same
// pixels (tests/stats/numpy_stats.py under /usr/bin/python3), and the region
// list's parsing.
#include "frame_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "varox/frame.h"

namespace {

using nlohmann::json;
using varox::detail::Cover;
using varox::detail::RegionStats;
using varox::detail::StatsRegion;
namespace fs = std::filesystem;

// A frame of known content with its readout geometry.
struct Case {
  // Width and height count binned pixels; x_start, y_start and the regions are in sensor pixels
  // from 1, both ends included. Width 40, x_start 11 and hbin 2 cover sensor columns 11 to 90.
  const char* what;
  int width, height, x_start, y_start, hbin, vbin, bit_depth;
  const char* pattern;  // "spot", "flat", "zero", "bright", "noise", "pedestal", "narrow"
  std::vector<StatsRegion> regions;
};

// Must give the same pixels each time for one case: numpy reads one copy from a file and the
// comparison builds another. So the generator's seed comes from the case's size alone.
std::vector<std::uint16_t> make_pixels(const Case& c) {
  std::vector<std::uint16_t> px(static_cast<std::size_t>(c.width) * c.height);
  std::mt19937 rng(c.width * 7919 + c.height);
  const int top = c.bit_depth >= 16 ? 65535 : (1 << c.bit_depth) - 1;
  std::uniform_int_distribution<int> noise(0, 40);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const std::string p = c.pattern;
      double v = 0;
      if (p == "spot") {
        // A peak at 0.6 of the width and 0.35 of the height, off the centre in both directions.
        // Its standard deviation is 3 pixels in x and 2 in y (18 = 2 * 9, 8 = 2 * 4), so swapped
        // axes show up.
        const double dx = x - 0.6 * c.width, dy = y - 0.35 * c.height;
        v = 100 + noise(rng) + 3000 * std::exp(-(dx * dx / 18.0 + dy * dy / 8.0));
      } else if (p == "flat") {
        v = 1234;
      } else if (p == "bright") {
        // Every third column stays at 65535, the others fall at most 80 below it.
        v = 65535 - noise(rng) * (x % 3);
      } else if (p == "noise") {
        v = std::uniform_int_distribution<int>(0, top)(rng);
      } else if (p == "pedestal") {  // a large mean over a spread of about one count
        v = 60000 + noise(rng) % 4;
      } else if (p == "narrow") {  // a line of width about one pixel
        // With width 400 the peak is column 200, and its neighbours 199 and 201 are both odd, so
        // both hold 20097.
        const int dx = std::abs(x - c.width / 2);
        v = dx == 0 ? 50000 : dx == 1 ? 20000 + 97 * (x & 1) : 0;
      }
      px[static_cast<std::size_t>(y) * c.width + x] = static_cast<std::uint16_t>(std::min<double>(v, top));
    }
  return px;
}

varox::detail::FrameGeometry geometry(const Case& c) {
  varox::FrameMeta m;
  m.x_start = c.x_start, m.y_start = c.y_start, m.hbin = c.hbin, m.vbin = c.vbin, m.bit_depth = c.bit_depth;
  return varox::detail::geometry_of(m, c.width, c.height);
}

// Built once, on the first call. The order is part of its use: numpy's results are matched by
// index and the cover test below names frames 0 to 3 by number, so add new cases at the end.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"unbinned frame from the sensor's corner",
       64,
       48,
       1,
       1,
       1,
       1,
       16,
       "spot",
       {{"spot", 30, 10, 50, 25}, {"pixel", 5, 5, 5, 5}, {"edge", 60, 40, 80, 60}, {"beyond", 70, 1, 90, 10}}},
      {"binned readout region, regions not on bin edges",
       40,
       30,
       11,
       7,
       2,
       3,
       16,
       "spot",
       {{"a", 20, 20, 60, 60},
        {"b", 13, 10, 16, 15},
        {"c", 1, 1, 14, 12},
        {"odd", 12, 8, 13, 10},
        {"tiny", 30, 30, 30, 30}}},
      {"one-line frame (full vertical binning)",
       200,
       1,
       1,
       1,
       1,
       256,
       16,
       "spot",
       {{"line", 100, 1, 150, 1}, {"tall", 10, 50, 40, 300}, {"out", 300, 1, 310, 1}}},
      {"one-line frame, binned 4, from column 9",
       50,
       1,
       9,
       1,
       4,
       128,
       16,
       "spot",
       {{"mid", 40, 1, 120, 1}, {"clip", 1, 1, 30, 5}}},
      {"flat frame: no spread, centre of the region", 32, 16, 1, 1, 1, 1, 16, "flat", {{"r", 3, 3, 9, 14}}},
      {"dark frame: no centroid", 16, 16, 1, 1, 1, 1, 16, "zero", {{"r", 1, 1, 8, 8}}},
      {"12-bit camera: saturated pixels", 64, 64, 1, 1, 1, 1, 12, "noise", {{"r", 10, 10, 40, 50}}},
      {"2048x2048 near full scale: sums beyond 32 bits",
       2048,
       2048,
       1,
       1,
       1,
       1,
       16,
       "bright",
       {{"half", 1, 1, 1024, 2048}, {"band", 100, 7, 1900, 9}}},
      // Far from the sensor's first pixel with a small spread: the variances
      // as a difference of large sums in floating point would lose digits.
      {"large mean, small spread, far from the origin",
       300,
       200,
       30001,
       20001,
       1,
       1,
       16,
       "pedestal",
       {{"in", 30101, 20051, 30200, 20100}, {"row", 30001, 20199, 30300, 20199}}},
      {"one-line frame, a narrow line far from the origin",
       400,
       1,
       40001,
       1,
       1,
       64,
       16,
       "narrow",
       {{"line", 40150, 1, 40250, 1}}},
      {"70000 rows near full scale: column sums beyond 32 bits",
       3,
       70000,
       1,
       1,
       1,
       1,
       16,
       "bright",
       {{"column", 1, 1, 1, 70000}, {"bottom", 2, 69990, 3, 70000}}},
  };
  return all;
}

// mkdtemp writes the final name over the X's, hence the writable data(). Returns an empty string
// on failure; the caller removes the directory.
std::string temp_dir() {
  std::string t = (fs::temp_directory_path() / "frame_stats_XXXXXX").string();
  if (!mkdtemp(t.data())) return "";
  return t;
}

// numpy's statistics of every case, or null (with the reason) when numpy is missing.
json numpy_results(const std::string& dir, std::string* why) {
  json frames = json::array();
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    const std::vector<std::uint16_t> px = make_pixels(c);
    const std::string file = dir + "/frame" + std::to_string(i) + ".raw";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // checker starts. Two bytes per pixel, in the machine's own byte order.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(px.data()), px.size() * 2);
    json regions = json::array();
    for (const StatsRegion& r : c.regions) regions.push_back({r.x0, r.y0, r.x1, r.y1});
    frames.push_back({{"pixels", file},
                      {"width", c.width},
                      {"height", c.height},
                      {"x_start", c.x_start},
                      {"y_start", c.y_start},
                      {"hbin", c.hbin},
                      {"vbin", c.vbin},
                      {"saturation", geometry(c).saturation},
                      {"regions", regions}});
  }
  std::ofstream(dir + "/case.json") << json{{"frames", frames}}.dump();
  // QCAM_STATS_CHECKER must be a string literal, since it is joined to its neighbours at compile
  // time. The checker's output goes to numpy.json.
  const std::string cmd = "/usr/bin/python3 " QCAM_STATS_CHECKER " " + dir + "/case.json > " + dir + "/numpy.json";
  const int rc = std::system(cmd.c_str());
  // Exit status 77 is taken as the checker's sign that numpy is missing. The status has a meaning
  // only after a normal exit, so WIFEXITED is asked first.
  if (rc != 0) {
    *why = WIFEXITED(rc) && WEXITSTATUS(rc) == 77 ? "numpy is not installed (python3-numpy)"
                                                  : "the numpy checker failed: " + cmd;
    return nullptr;
  }
  std::ifstream in(dir + "/numpy.json");
  return json::parse(in);
}

// A null from numpy stands for a statistic that does not exist, and ours must then be NaN.
void expect_number(const char* key, double ours, const json& theirs, const std::string& where) {
  if (theirs.is_null()) {
    EXPECT_TRUE(std::isnan(ours)) << where << " " << key << ": " << ours << ", numpy has none";
    return;
  }
  const double t = theirs.get<double>();
  // Relative above 1, absolute below: 40000 may be off by 4e-5, 0.5 by 1e-9.
  EXPECT_NEAR(ours, t, 1e-9 * std::max(1.0, std::abs(t))) << where << " " << key;
}

void expect_same(const RegionStats& s, const json& np, const std::string& where) {
  // Failing here leaves this helper but not the test, which goes on with the next region. A wrong
  // pixel count makes the other numbers pointless to compare.
  ASSERT_EQ(s.pixels, np["pixels"].get<std::uint64_t>()) << where;
  if (s.pixels == 0) {
    EXPECT_EQ(s.cover, Cover::outside) << where;
    EXPECT_TRUE(std::isnan(s.mean) && std::isnan(s.centroid_x) && std::isnan(s.max_x)) << where;
    return;
  }
  // Whole numbers must match exactly. 2048 x 2048 pixels near 65535 sum to about 2.7e11, far past
  // 32 bits, so the sums are read back as 64-bit ones.
  EXPECT_EQ(s.sum, np["sum"].get<std::uint64_t>()) << where;
  EXPECT_EQ(s.min, np["min"].get<int>()) << where;
  EXPECT_EQ(s.max, np["max"].get<int>()) << where;
  EXPECT_EQ(s.saturated, np["saturated"].get<std::uint64_t>()) << where;
  expect_number("mean", s.mean, np["mean"], where);
  expect_number("std", s.stddev, np["std"], where);
  expect_number("max_x", s.max_x, np["max_x"], where);
  expect_number("max_y", s.max_y, np["max_y"], where);
  expect_number("centroid_x", s.centroid_x, np["centroid_x"], where);
  expect_number("centroid_y", s.centroid_y, np["centroid_y"], where);
  expect_number("sigma_x", s.sigma_x, np["sigma_x"], where);
  expect_number("sigma_y", s.sigma_y, np["sigma_y"], where);
}

TEST(FrameStats, EveryStatisticAsNumpyComputesIt) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  std::string why;
  const json np = numpy_results(dir, &why);
  // The results are in memory by now, so the files can go before the test may skip.
  fs::remove_all(dir);
  if (np.is_null()) GTEST_SKIP() << why;
  ASSERT_EQ(np.size(), cases().size());
  varox::detail::StatsComputer computer;
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    const std::vector<std::uint16_t> px = make_pixels(c);
    const auto g = geometry(c);
    expect_same(computer.compute(px.data(), g, nullptr), np[i]["frame"], std::string(c.what) + ", whole frame");
    for (std::size_t k = 0; k < c.regions.size(); ++k)
      expect_same(computer.compute(px.data(), g, &c.regions[k]), np[i]["regions"][k],
                  std::string(c.what) + ", region " + c.regions[k].name);
  }
}

// How each region met its frame: the parts of the cases above that numpy's
// numbers do not show.
TEST(FrameStats, RegionCoverAndEmptyResults) {
  // c is a frame's index in cases(). In frame 1, odd spans columns 12 to 13 while the bins are
  // 11-12 and 13-14: no bin lies wholly in it, and it is expected outside. In frame 2, tall
  // reaches row 300, past the 256 rows of the single line, and is still inside.
  struct Row {
    std::size_t c;
    const char* region;
    Cover cover;
  } rows[] = {
      {0, "spot", Cover::inside},  {0, "edge", Cover::clipped}, {0, "beyond", Cover::outside},
      {1, "b", Cover::inside},     {1, "c", Cover::clipped},    {1, "tiny", Cover::outside},
      {1, "odd", Cover::outside},  {2, "tall", Cover::inside},  {2, "out", Cover::outside},
      {3, "clip", Cover::clipped},
  };
  varox::detail::StatsComputer computer;
  for (const Row& row : rows) {
    const Case& c = cases()[row.c];
    const std::vector<std::uint16_t> px = make_pixels(c);
    const auto it = std::find_if(c.regions.begin(), c.regions.end(), [&](auto& r) { return r.name == row.region; });
    ASSERT_NE(it, c.regions.end());
    const RegionStats s = computer.compute(px.data(), geometry(c), &*it);
    EXPECT_EQ(s.cover, row.cover) << c.what << ", " << row.region;
    EXPECT_EQ(s.pixels == 0, row.cover == Cover::outside) << c.what << ", " << row.region;
  }
}

TEST(FrameStats, RegionListParsing) {
  std::vector<StatsRegion> r;
  std::string why;
  // Blank entries, between two semicolons or after the last, are skipped, and spaces around an
  // entry do not matter.
  ASSERT_TRUE(varox::detail::parse_stats_regions(" beam 1 2 30 40 ; ;bg-2 5 5 9 9;", &r, &why)) << why;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (StatsRegion{"beam", 1, 2, 30, 40}));
  EXPECT_EQ(r[1], (StatsRegion{"bg-2", 5, 5, 9, 9}));
  // r still holds two regions here, so an empty text has to clear the list and count as success.
  ASSERT_TRUE(varox::detail::parse_stats_regions("", &r, &why));
  EXPECT_TRUE(r.empty());
  // reason is a part of the message, so the rest of the wording may change. Names are compared
  // without case: Frame is refused as the whole frame's name, and A is taken once a is there.
  struct Bad {
    const char* text;
    const char* reason;
  } bad[] = {
      {"beam 1 2 3", "four numbers"},
      {"beam 1 2 3 4 5", "more than"},
      {"beam 0 1 3 4", "outside 1..65535"},
      {"beam 1 1 x 4", "not a whole number"},
      {"beam 5 1 4 4", "x0 <= x1"},
      {"a/b 1 1 2 2", "a name of"},
      {"Frame 1 1 2 2", "whole frame"},
      {"a 1 1 2 2; A 1 1 3 3", "taken"},
      {"a 1 1 2 2;b 1 1 2 2;c 1 1 2 2;d 1 1 2 2;e 1 1 2 2;f 1 1 2 2;g 1 1 2 2;h 1 1 2 2;i 1 1 2 2", "at most 8"},
  };
  for (const Bad& b : bad) {
    // Filled anew for each text, so the size check below shows whether a refusal left the list
    // alone.
    r = {{"kept", 1, 1, 1, 1}};
    EXPECT_FALSE(varox::detail::parse_stats_regions(b.text, &r, &why)) << b.text;
    EXPECT_NE(why.find(b.reason), std::string::npos) << b.text << ": " << why;
    EXPECT_EQ(r.size(), 1u) << "a refused list changes nothing: " << b.text;
  }
}

}  // namespace
