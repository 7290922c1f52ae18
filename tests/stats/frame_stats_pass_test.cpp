// The loops under the frame statistics against plain exact sums, and the one
// pass over all regions against the regions taken one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "frame_stats.h"
#include "frame_stats_sums.h"
#include "varox/frame.h"

namespace {

namespace vd = varox::detail;
using vd::i128;

using ScanFn = void (*)(const std::uint16_t*, long, long, const long*, int, std::uint16_t, std::uint32_t*,
                        std::uint64_t*, vd::SegmentSums*);

// Any name other than zero, full and ramp gives random values, and the seed fixes them, so a
// failing case can be run again. The ramp wraps at 16 bits: pixel 1771 is 65527 and pixel 1772 is
// 65564 - 65536 = 28.
std::vector<std::uint16_t> pattern(const char* what, long n, std::uint32_t seed) {
  std::vector<std::uint16_t> v(static_cast<std::size_t>(n));
  std::mt19937 rng(seed);
  for (long i = 0; i < n; ++i) {
    const std::string p = what;
    v[i] = p == "zero"   ? 0
           : p == "full" ? 65535
           : p == "ramp" ? static_cast<std::uint16_t>(i * 37)
                         : static_cast<std::uint16_t>(rng());
  }
  return v;
}

// Sums of rows [0, rows) x [a, b) as the statistics need them, plain.
vd::SegmentSums plain_sums(const std::uint16_t* p, long stride, long row, long a, long b, std::uint16_t sat) {
  vd::SegmentSums s;
  for (long x = a; x < b; ++x) {
    // Widened before the square: two uint16_t are promoted to int, and 65535 * 65535 = 4294836225
    // does not fit a 32-bit int.
    const std::uint64_t v = p[row * stride + x];
    s.sum += v;
    s.sumsq += v * v;
    s.saturated += v >= sat;
    s.min = std::min<std::uint16_t>(s.min, static_cast<std::uint16_t>(v));
    s.max = std::max<std::uint16_t>(s.max, static_cast<std::uint16_t>(v));
  }
  return s;
}

// Lengths around the vector widths, and one beyond the span the 32-bit
// lanes of the fast loops hold before they are folded, over a few rows.
TEST(FrameStatsPass, RowSegmentsAndColumnSumsAreExact) {
  const ScanFn fns[] = {vd::scan_rows, vd::scan_rows_portable};
  struct Case {
    const char* pattern;
    long width, rows;
    std::uint16_t saturation;
  } cases[] = {{"zero", 1, 3, 65535},
               {"full", 15, 4, 65535},
               {"random", 16, 5, 4095},
               {"ramp", 17, 9, 60000},
               {"random", 33, 2, 65535},
               {"full", 1000, 7, 65535},
               {"zero", 1000, 1, 65535},
               {"random", 4099, 6, 65000},
               {"zero", (1L << 21) + 37, 1, 65535},
               {"full", (1L << 21) + 37, 2, 65535},
               {"full", 70000, 40, 65535}};
  for (const ScanFn fn : fns)
    for (const Case& c : cases) {
      // Five pixels a row lie outside the segments, two before and three after. They hold pattern
      // values too, so where the pattern varies, a loop that runs over its bounds or steps by the
      // width picks up wrong pixels.
      const long stride = c.width + 5;
      const std::vector<std::uint16_t> px = pattern(c.pattern, stride * c.rows, static_cast<std::uint32_t>(c.width));
      // Two segments where the row has room for them, the second one odd.
      std::vector<long> bounds = {2, c.width / 2 + 2, c.width + 2};
      // A width of 1 gives bounds 2, 2, 3, whose first segment is empty; without the middle bound
      // one segment of one pixel is left. A width of 15 gives 2, 9, 17, segments of 7 and 8.
      if (bounds[1] == bounds[0]) bounds.erase(bounds.begin() + 1);
      const int segments = static_cast<int>(bounds.size()) - 1;
      std::vector<std::uint64_t> row_sums(static_cast<std::size_t>(c.rows * segments));
      std::vector<vd::SegmentSums> out(static_cast<std::size_t>(segments));
      // Starting at 7 and not 0 shows that the loops add to what a column holds, and that the
      // columns outside the segments are left alone.
      std::vector<std::uint32_t> cols(static_cast<std::size_t>(stride), 7);
      fn(px.data(), stride, c.rows, bounds.data(), segments, c.saturation, cols.data(), row_sums.data(), out.data());
      const std::string where = std::string(fn == vd::scan_rows ? "fast " : "portable ") + c.pattern + " " +
                                std::to_string(c.width) + "x" + std::to_string(c.rows);
      for (int k = 0; k < segments; ++k) {
        vd::SegmentSums want;
        for (long r = 0; r < c.rows; ++r) {
          const vd::SegmentSums row = plain_sums(px.data(), stride, r, bounds[k], bounds[k + 1], c.saturation);
          EXPECT_EQ(row_sums[r * segments + k], row.sum) << where << " row " << r;
          want.sum += row.sum, want.sumsq += row.sumsq, want.saturated += row.saturated;
          want.min = std::min(want.min, row.min), want.max = std::max(want.max, row.max);
        }
        EXPECT_EQ(out[k].sum, want.sum) << where;
        EXPECT_EQ(out[k].sumsq, want.sumsq) << where;
        EXPECT_EQ(out[k].min, want.min) << where;
        EXPECT_EQ(out[k].max, want.max) << where;
        EXPECT_EQ(out[k].saturated, want.saturated) << where;
      }
      for (long x = 0; x < stride; ++x) {
        std::uint32_t want = 7;
        // The tests on x stand in the loop's condition, so a column outside the segments adds
        // nothing and is expected to stay 7. The largest sum here, 40 rows of 65535 and the 7, is
        // 2621407 and fits 32 bits.
        for (long r = 0; r < c.rows && x >= 2 && x < c.width + 2; ++r) want += px[r * stride + x];
        ASSERT_EQ(cols[x], want) << where << " column " << x;
      }
    }
}

// A line cut into segments of lengths around the vector widths and the
// blocks the fast loops fold their running sums after (64 steps of 16, 32
// of 32), and one beyond the steps their squares take before they are
// folded (2^14), on each kind of loops the processor runs.
TEST(FrameStatsPass, LineSegmentsAreExact) {
  const struct {
    vd::LineLoop loop;
    const char* name;
  } loops[] = {{vd::LineLoop::portable, "portable"}, {vd::LineLoop::avx2, "avx2"}, {vd::LineLoop::avx512, "avx512"}};
  // The segments follow each other without gaps, so the later ones start at uneven positions:
  // lengths 3, 4099 and 5 become the bounds 3, 6, 4105 and 4110.
  struct Case {
    const char* pattern;
    std::vector<long> lengths;
    std::uint16_t saturation;
  } cases[] = {{"random", {1, 15, 16, 17, 31, 33, 63, 64, 65}, 65535},
               {"full", {16, 1024, 1025, 1039, 2048, 32 * 33 + 31}, 65535},
               {"ramp", {512, 512, 512, 512}, 60000},
               {"random", {3, 4099, 5}, 4095},
               {"zero", {100, 1}, 65535},
               {"full", {(1L << 18) + 37}, 65535},
               {"random", {(1L << 18) + 16 * 70 + 3, 9}, 65000}};
  int ran = 0;
  for (const auto& loop : loops)
    for (const Case& c : cases) {
      std::vector<long> bounds = {3};  // the line starts a little into the frame
      for (const long n : c.lengths) bounds.push_back(bounds.back() + n);
      const std::vector<std::uint16_t> px =
          pattern(c.pattern, bounds.back() + 4, static_cast<std::uint32_t>(bounds.back()));
      const int segments = static_cast<int>(c.lengths.size());
      std::vector<vd::LineSums> out(static_cast<std::size_t>(segments));
      // False means that this processor does not run that kind, so its cases are passed over
      // without a failure; the count after the loops makes sure that at least one kind ran.
      if (!vd::scan_line_with(loop.loop, px.data(), bounds.data(), segments, c.saturation, out.data())) continue;
      // Counts kinds of loops, not cases: a kind adds one on its first case alone, where &c equals
      // the array's start.
      ran += &c == cases;
      const std::string where = std::string(loop.name) + " " + c.pattern;
      for (int k = 0; k < segments; ++k) {
        // With stride 0 and row 0 the row offset is 0, so the bounds index the line directly.
        const vd::SegmentSums want = plain_sums(px.data(), 0, 0, bounds[k], bounds[k + 1], c.saturation);
        // The position t counts from the segment's own start, not from the line's. 64 bits are too
        // few for m2: 2^18 pixels of 65535 give about 65535 * 2^54 / 3, or some 2^68.
        i128 m1 = 0, m2 = 0;
        for (long t = 0; t < bounds[k + 1] - bounds[k]; ++t) {
          const i128 v = px[bounds[k] + t];
          m1 += v * t, m2 += v * t * t;
        }
        const std::string seg = where + " segment " + std::to_string(k) + " of " + std::to_string(c.lengths[k]);
        EXPECT_EQ(out[k].sum, want.sum) << seg;
        EXPECT_EQ(out[k].sumsq, want.sumsq) << seg;
        EXPECT_EQ(out[k].min, want.min) << seg;
        EXPECT_EQ(out[k].max, want.max) << seg;
        EXPECT_EQ(out[k].saturated, want.saturated) << seg;
        EXPECT_TRUE(out[k].m1 == m1 && out[k].m2 == m2) << seg;
      }
    }
  EXPECT_GE(ran, 1) << "the portable loops at least";
  if (ran < 3) std::printf("(%d of the 3 kinds of loops run on this processor)\n", ran);
}

// The first position of a value (a segment's maximum is looked for this
// way): each position of lengths around the vector steps, with a second
// copy after it, and a value that is not there.
TEST(FrameStatsPass, FirstIndexOfAValue) {
  for (const long n : {1L, 15L, 16L, 17L, 31L, 32L, 33L, 63L, 64L, 65L, 130L}) {
    for (long at = 0; at < n; ++at) {
      std::vector<std::uint16_t> v(static_cast<std::size_t>(n), 7);
      v[at] = 9;
      // The copy three places on makes a search that returns a later match fail. With 16 values it
      // is there for positions 0 to 12; from 13 on the value stands alone.
      if (at + 3 < n) v[at + 3] = 9;
      ASSERT_EQ(vd::first_index_of(v.data(), n, 9), at) << n << " values, at " << at;
    }
    const std::vector<std::uint16_t> none(static_cast<std::size_t>(n), 7);
    EXPECT_EQ(vd::first_index_of(none.data(), n, 9), n) << n << " values";
  }
}

template <class T>
void expect_moments(const std::vector<T>& c, const std::string& where) {
  i128 m0 = 0, m1 = 0, m2 = 0;
  for (std::size_t t = 0; t < c.size(); ++t) {
    m0 += c[t];
    m1 += static_cast<i128>(c[t]) * t;
    // The cast comes first so that the whole product is taken wide: 4294967295 * 70000 * 70000 is
    // about 2.1e19, beyond the 1.8e19 that 64 bits hold.
    m2 += static_cast<i128>(c[t]) * t * t;
  }
  const vd::Moments m = vd::moments_of(c.data(), static_cast<long>(c.size()));
  EXPECT_TRUE(m.m0 == m0 && m.m1 == m1 && m.m2 == m2) << where;
}

TEST(FrameStatsPass, MomentsAreExact) {
  for (const long n : {1L, 15L, 16L, 63L, 64L, 65L, 1000L, 1024L, 1041L, 70001L}) {
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    std::vector<std::uint16_t> top16(n, 65535), random16(n);
    std::vector<std::uint32_t> top32(n, 0xffffffffu), random32(n);
    for (long i = 0; i < n; ++i) random16[i] = static_cast<std::uint16_t>(rng()), random32[i] = rng();
    expect_moments(top16, "16-bit full scale, " + std::to_string(n));
    expect_moments(random16, "16-bit random, " + std::to_string(n));
    expect_moments(top32, "32-bit full scale, " + std::to_string(n));
    expect_moments(random32, "32-bit random, " + std::to_string(n));
  }
}

// Bit for bit, so 0.0 and -0.0 differ and no rounding is forgiven. NaN needs its own test, because
// it never equals itself and two of them may differ in their bits.
bool same_number(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// The doubles are compared by position, so x and y must list the same fields in the same order,
// and the loop's 8 must match their length. The index in a message follows that order: value 2 is
// max_x, value 6 is sigma_x.
void expect_identical(const vd::RegionStats& a, const vd::RegionStats& b, const std::string& where) {
  EXPECT_EQ(a.cover, b.cover) << where;
  EXPECT_EQ(a.pixels, b.pixels) << where;
  EXPECT_EQ(a.sum, b.sum) << where;
  EXPECT_EQ(a.saturated, b.saturated) << where;
  EXPECT_EQ(a.min, b.min) << where;
  EXPECT_EQ(a.max, b.max) << where;
  const double x[] = {a.mean, a.stddev, a.max_x, a.max_y, a.centroid_x, a.centroid_y, a.sigma_x, a.sigma_y};
  const double y[] = {b.mean, b.stddev, b.max_x, b.max_y, b.centroid_x, b.centroid_y, b.sigma_x, b.sigma_y};
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(same_number(x[i], y[i])) << where << " value " << i << ": " << x[i] << " " << y[i];
}

// A region somewhere around the frame's sensor span: inside, across an
// edge, off it, one row or one column, or the same as an earlier one.
vd::StatsRegion random_region(std::mt19937& rng, int k, int sx, int sy, int sw, int sh,
                              const std::vector<vd::StatsRegion>& earlier) {
  // Gives a coordinate from 3 before the span to 3 past its last, raised to 1 where it would fall
  // below: start 1 and span 10 give -2 to 13, so 1 to 13.
  auto at = [&](int start, int span) {
    return std::max(1, start - 3 + static_cast<int>(rng() % static_cast<unsigned>(span + 6)));
  };
  vd::StatsRegion r{"r" + std::to_string(k), at(sx, sw), at(sy, sh), 0, 0};
  r.x1 = rng() % 5 == 0 ? r.x0 : r.x0 + static_cast<int>(rng() % static_cast<unsigned>(sw));
  r.y1 = rng() % 5 == 0 ? r.y0 : r.y0 + static_cast<int>(rng() % static_cast<unsigned>(sh));
  if (!earlier.empty() && rng() % 6 == 0) {
    const vd::StatsRegion& e = earlier[rng() % earlier.size()];
    r.x0 = e.x0, r.y0 = e.y0, r.x1 = e.x1, r.y1 = e.y1;
  }
  return r;
}

TEST(FrameStatsPass, OnePassGivesEveryRegionWhatItGetsAlone) {
  std::mt19937 rng(20270102);
  // Both live through all the layouts, so whatever they keep from one frame must not show in the
  // next, which may have another size or binning.
  vd::StatsComputer pass, alone;
  std::vector<vd::RegionStats> all;
  for (int layout = 0; layout < 60; ++layout) {
    const int w = 1 + static_cast<int>(rng() % 150), h = layout % 5 == 0 ? 1 : 1 + static_cast<int>(rng() % 140);
    varox::FrameMeta m;
    m.x_start = 1 + static_cast<int>(rng() % 20), m.y_start = 1 + static_cast<int>(rng() % 20);
    m.hbin = 1 + static_cast<int>(rng() % 3), m.vbin = h == 1 ? 64 : 1 + static_cast<int>(rng() % 3);
    m.bit_depth = layout % 3 == 0 ? 12 : 16;
    const vd::FrameGeometry g = vd::geometry_of(m, w, h);
    std::vector<std::uint16_t> px(static_cast<std::size_t>(w) * h);
    // Every fourth layout spans 0 to 4095 and the others stay below 300. Where that meets a 12-bit
    // frame, at layouts 0, 12, 24 and so on, pixels can reach the top of the camera's range.
    for (std::uint16_t& v : px) v = static_cast<std::uint16_t>(layout % 4 == 0 ? rng() % 4096 : rng() % 300);
    std::vector<vd::StatsRegion> regions;
    for (int k = 0; k < vd::max_stats_regions; ++k)
      regions.push_back(random_region(rng, k, m.x_start, m.y_start, w * m.hbin, h * m.vbin, regions));
    pass.compute(px.data(), g, regions, &all);
    // Slot 0 is the whole frame and region k is in slot k + 1; the reads below need that many
    // slots, so a wrong size ends the test here.
    ASSERT_EQ(all.size(), regions.size() + 1);
    const std::string where = "layout " + std::to_string(layout);
    expect_identical(all[0], alone.compute(px.data(), g, nullptr), where + ", whole frame");
    for (std::size_t k = 0; k < regions.size(); ++k)
      expect_identical(all[k + 1], alone.compute(px.data(), g, &regions[k]), where + ", region " + regions[k].name);
  }
}

}  // namespace

namespace {

// The pass keeps what it worked out for a geometry and regions: the same
// values as a fresh computer's whatever changed since the last frame.
TEST(FrameStatsPass, EachChangeOfGeometryOrRegionsIsFollowed) {
  constexpr int w = 40, h = 30;
  std::vector<std::uint16_t> px(w * h);
  // 7919 leaves 919 modulo 1000, which shares no factor with 1000, so the first 1000 pixels take
  // each value from 0 to 999 once and the last 200 repeat the first.
  for (int i = 0; i < w * h; ++i) px[i] = static_cast<std::uint16_t>((i * 7919) % 1000);
  varox::FrameMeta m;
  m.x_start = 3, m.y_start = 2, m.bit_depth = 16;
  std::vector<vd::StatsRegion> regions = {{"a", 5, 4, 20, 12}, {"b", 10, 10, 41, 31}};
  // The steps build on each other, as m and regions keep their changes, so their order matters.
  // Lambdas without captures turn into the plain function pointer.
  struct Step {
    const char* what;
    void (*change)(varox::FrameMeta&, std::vector<vd::StatsRegion>&);
  } steps[] = {
      {"nothing", [](varox::FrameMeta&, std::vector<vd::StatsRegion>&) {}},
      {"a region's edge", [](varox::FrameMeta&, std::vector<vd::StatsRegion>& r) { r[0].x1 = 21; }},
      {"the binning", [](varox::FrameMeta& g, std::vector<vd::StatsRegion>&) { g.hbin = 2; }},
      {"the readout's start", [](varox::FrameMeta& g, std::vector<vd::StatsRegion>&) { g.y_start = 5; }},
      {"a region more",
       [](varox::FrameMeta&, std::vector<vd::StatsRegion>& r) {
         // y_start is 5 by now and this region ends at row 4, so it lies off the frame.
         r.push_back({"c", 1, 1, 4, 4});
       }},
      {"a region less", [](varox::FrameMeta&, std::vector<vd::StatsRegion>& r) { r.erase(r.begin()); }},
      {"the bit depth", [](varox::FrameMeta& g, std::vector<vd::StatsRegion>&) { g.bit_depth = 8; }},
  };
  vd::StatsComputer kept;
  std::vector<vd::RegionStats> got, want;
  for (const Step& step : steps) {
    step.change(m, regions);
    const vd::FrameGeometry g = vd::geometry_of(m, w, h);
    kept.compute(px.data(), g, regions, &got);
    // Made anew for each step, so it has nothing from earlier frames, while kept and got carry
    // over theirs.
    vd::StatsComputer fresh;
    fresh.compute(px.data(), g, regions, &want);
    ASSERT_EQ(got.size(), want.size()) << step.what;
    for (std::size_t k = 0; k < got.size(); ++k)
      expect_identical(got[k], want[k], std::string("after changing ") + step.what + ", slot " + std::to_string(k));
  }
}

}  // namespace

namespace {

// Regions of the same binned pixels (one of them reaching beyond the frame,
// or differing only in y on a one-line frame) share their numbers but keep
// their own cover.
TEST(FrameStatsPass, RegionsOfTheSamePixelsKeepTheirOwnCover) {
  // The frame starts at column 5, so a, cut there, has the pixels of b. With 9 rows d, cut at row
  // 9, has them too and c does not; with one row the y range does not count and all four are the
  // same.
  const std::vector<vd::StatsRegion> regions = {
      {"a", 1, 1, 14, 9}, {"b", 5, 1, 14, 9}, {"c", 5, 3, 14, 9}, {"d", 5, 1, 14, 99}};
  for (const int h : {1, 9}) {
    const int w = 20;
    std::vector<std::uint16_t> px(static_cast<std::size_t>(w) * h);
    // 977 is prime and does not divide 40503, so the pixels, 180 at most, all differ and the
    // maximum has one place.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint16_t>((i * 40503) % 977);
    varox::FrameMeta m;
    m.x_start = 5, m.y_start = 1, m.bit_depth = 16;
    const vd::FrameGeometry g = vd::geometry_of(m, w, h);
    vd::StatsComputer pass, alone;
    std::vector<vd::RegionStats> all;
    pass.compute(px.data(), g, regions, &all);
    for (std::size_t k = 0; k < regions.size(); ++k)
      expect_identical(all[k + 1], alone.compute(px.data(), g, &regions[k]),
                       std::to_string(h) + " rows, region " + regions[k].name);
    // Slot 0 is the whole frame, so these three are a, b and d.
    EXPECT_EQ(all[1].cover, vd::Cover::clipped);
    EXPECT_EQ(all[2].cover, vd::Cover::inside);
    EXPECT_EQ(all[4].cover, h == 1 ? vd::Cover::inside : vd::Cover::clipped);
  }
}

}  // namespace
