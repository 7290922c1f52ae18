#include "frame_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "varox/frame.h"

namespace varox::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using i128 = __int128;

bool valid_name(const std::string& n) {
  if (n.empty() || n.size() > 32) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool same_name(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  lower(a);
  lower(b);
  return a == b;
}

long floor_div(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
long ceil_div(long a, long b) { return -floor_div(-a, b); }

// Binned pixels [first, last] of an axis that lie wholly in [lo, hi] (sensor
// pixels); how the range met the frame's span on that axis.
struct Span {
  long first = 0, last = -1;
  bool clipped = false;
};
Span span_of(long lo, long hi, long start, long bin, long count) {
  Span s;
  s.first = std::max(0L, ceil_div(lo - start, bin));
  s.last = std::min(count - 1, floor_div(hi - start + 1 - bin, bin));
  s.clipped = lo < start || hi > start + count * bin - 1;
  return s;
}

// Variance of a distribution from its exact sums: weight total w, first and
// second moments m1, m2 (about index 0): (w*m2 - m1^2) / w^2.
double variance(i128 w, i128 m1, i128 m2) {
  i128 a = 0, b = 0;
  if (!__builtin_mul_overflow(w, m2, &a) && !__builtin_mul_overflow(m1, m1, &b)) {
    const long double num = static_cast<long double>(a - b);
    const long double den = static_cast<long double>(w) * static_cast<long double>(w);
    return static_cast<double>(std::max(0.0L, num / den));
  }
  const long double mean = static_cast<long double>(m1) / static_cast<long double>(w);
  return static_cast<double>(std::max(0.0L, static_cast<long double>(m2) / static_cast<long double>(w) - mean * mean));
}

// Sums of one region's rows; the hot loop.
struct Sums {
  std::uint64_t sum = 0, sumsq = 0, saturated = 0;
  i128 y1 = 0, y2 = 0;  // row sums weighted by the row's index and its square
  std::uint16_t min = 65535, max = 0;
  long max_row = 0, max_col = 0;
};

// The hot loops: vectorised, with wider vectors where the processor has them.
// Clang, which builds the fuzz targets, takes neither GCC attribute;
// ThreadSanitizer's runtime is not ready when the loader resolves the clones
// (it crashes at start): one version there.
#if defined(__clang__)
#define QCAM_STATS_HOT
#elif defined(__SANITIZE_THREAD__)
#define QCAM_STATS_HOT __attribute__((optimize("O3")))
#else
#define QCAM_STATS_HOT __attribute__((optimize("O3"), target_clones("avx2", "default")))
#endif

// One row of a region: its sums, and its values added to the column sums
// (`cols` null: a one-row region, whose columns are its pixels).
template <bool kCols>
QCAM_STATS_HOT void add_row(const std::uint16_t* p, long n, std::uint16_t saturation, std::uint32_t* cols, Sums* s,
                            long row) {
  std::uint32_t rs = 0, sat = 0;
  std::uint64_t rq = 0;
  std::uint16_t lo = 65535, hi = 0;
  for (long j = 0; j < n; ++j) {
    const std::uint16_t v = p[j];
    if (kCols) cols[j] += v;
    rs += v;
    rq += static_cast<std::uint32_t>(v) * v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Saturated pixels are rare: counted only in a row that reaches the level.
  if (hi >= saturation)
    for (long j = 0; j < n; ++j) sat += p[j] >= saturation;
  s->sum += rs;
  s->sumsq += rq;
  s->saturated += sat;
  s->y1 += static_cast<i128>(rs) * row;
  s->y2 += static_cast<i128>(rs) * row * row;
  s->min = std::min(s->min, lo);
  if (hi > s->max) {
    // The first position of the maximum in row order (an all-zero region has
    // it at its first pixel): looked for only when a row brings a new one.
    s->max = hi;
    s->max_row = row;
    s->max_col = std::find(p, p + n, hi) - p;
  }
}

// First and second moments of column sums about column 0, exact: blocks of
// 64 columns summed in 64 bits about the block's first column, then shifted.
template <class T>
QCAM_STATS_HOT void column_moments(const T* c, long n, i128* m1, i128* m2) {
  constexpr long kBlock = 64;
  for (long b = 0; b < n; b += kBlock) {
    const long m = std::min(kBlock, n - b);
    std::uint64_t s0 = 0, s1 = 0, s2 = 0;
    for (long t = 0; t < m; ++t) {
      const std::uint64_t v = c[b + t];
      s0 += v;
      s1 += v * static_cast<std::uint32_t>(t);
      s2 += v * static_cast<std::uint32_t>(t * t);
    }
    *m1 += static_cast<i128>(b) * s0 + s1;
    *m2 += static_cast<i128>(b) * b * s0 + 2 * static_cast<i128>(b) * s1 + s2;
  }
}

}  // namespace

RegionStats::RegionStats()
    : mean(kNaN),
      stddev(kNaN),
      max_x(kNaN),
      max_y(kNaN),
      centroid_x(kNaN),
      centroid_y(kNaN),
      sigma_x(kNaN),
      sigma_y(kNaN) {}

std::vector<std::pair<int, std::string>> stats_entries(std::string_view text) {
  std::vector<std::pair<int, std::string>> entries;
  std::size_t pos = 0;
  for (int entry = 1; pos <= text.size(); ++entry) {
    std::size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    entries.emplace_back(entry, std::string(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return entries;
}

bool parse_stats_regions(std::string_view text, std::vector<StatsRegion>* out, std::string* error) {
  std::vector<StatsRegion> regions;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  for (const auto& [entry, body] : stats_entries(text)) {
    std::istringstream in(body);
    StatsRegion r;
    if (!(in >> r.name)) continue;  // blank entry
    const std::string where = "region " + std::to_string(entry) + " (" + r.name + ")";
    if (!valid_name(r.name)) return fail(where + ": a name of letters, digits, _ and - (at most 32) is needed");
    if (same_name(r.name, "frame")) return fail(where + ": the name frame is the whole frame's");
    long v[4];
    for (long& x : v) {
      std::string word;
      char* e = nullptr;
      if (!(in >> word)) return fail(where + ": a name and four numbers x0 y0 x1 y1 expected");
      x = std::strtol(word.c_str(), &e, 10);
      if (e == word.c_str() || *e != '\0') return fail(where + ": '" + word + "' is not a whole number");
      if (x < 1 || x > 65535) return fail(where + ": " + word + " outside 1..65535");
    }
    std::string extra;
    if (in >> extra) return fail(where + ": more than a name and four numbers");
    if (v[0] > v[2] || v[1] > v[3]) return fail(where + ": x0 <= x1 and y0 <= y1 required");
    for (const StatsRegion& o : regions)
      if (same_name(o.name, r.name)) return fail(where + ": the name is taken by an earlier region");
    if (static_cast<int>(regions.size()) == max_stats_regions)
      return fail("at most " + std::to_string(max_stats_regions) + " regions");
    r.x0 = static_cast<int>(v[0]), r.y0 = static_cast<int>(v[1]), r.x1 = static_cast<int>(v[2]),
    r.y1 = static_cast<int>(v[3]);
    regions.push_back(std::move(r));
  }
  if (out) *out = std::move(regions);
  return true;
}

FrameGeometry geometry_of(const FrameMeta& m, int width, int height) {
  FrameGeometry g;
  g.width = width;
  g.height = height;
  g.x_start = std::max(1, m.x_start);
  g.y_start = std::max(1, m.y_start);
  g.hbin = std::max(1, m.hbin);
  g.vbin = std::max(1, m.vbin);
  g.one_line = height == 1;
  g.saturation = m.bit_depth >= 1 && m.bit_depth < 16 ? static_cast<std::uint16_t>((1u << m.bit_depth) - 1) : 65535;
  return g;
}

RegionStats StatsComputer::compute(const std::uint16_t* pixels, const FrameGeometry& g, const StatsRegion* region) {
  RegionStats out;
  if (!pixels || g.width <= 0 || g.height <= 0) return out;
  Span xs{0, g.width - 1L, false}, ys{0, g.height - 1L, false};
  if (region) {
    xs = span_of(region->x0, region->x1, g.x_start, g.hbin, g.width);
    if (!g.one_line) ys = span_of(region->y0, region->y1, g.y_start, g.vbin, g.height);
  }
  if (xs.first > xs.last || ys.first > ys.last) return out;  // no binned pixel inside: empty
  out.cover = xs.clipped || ys.clipped ? Cover::clipped : Cover::inside;
  const long n = xs.last - xs.first + 1;
  const long rows = ys.last - ys.first + 1;
  if (rows > 1) columns_.assign(static_cast<std::size_t>(n), 0);
  Sums s;
  for (long r = ys.first; r <= ys.last; ++r)
    if (rows > 1)
      add_row<true>(pixels + r * g.width + xs.first, n, g.saturation, columns_.data(), &s, r - ys.first);
    else
      add_row<false>(pixels + r * g.width + xs.first, n, g.saturation, nullptr, &s, r - ys.first);

  out.pixels = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(rows);
  out.sum = s.sum;
  out.saturated = s.saturated;
  out.min = s.min;
  out.max = s.max;
  const i128 np = out.pixels;
  out.mean = static_cast<double>(static_cast<long double>(s.sum) / static_cast<long double>(out.pixels));
  out.stddev = std::sqrt(variance(np, s.sum, s.sumsq));
  // Sensor position of binned pixel k of an axis: the centre of its bin.
  auto x_at = [&](long double k) {
    return static_cast<double>(g.x_start + (xs.first + k) * g.hbin + (g.hbin - 1) / 2.0L);
  };
  auto y_at = [&](long double k) {
    return static_cast<double>(g.y_start + (ys.first + k) * g.vbin + (g.vbin - 1) / 2.0L);
  };
  out.max_x = x_at(s.max_col);
  if (!g.one_line) out.max_y = y_at(s.max_row);
  if (s.sum == 0) return out;
  i128 x1 = 0, x2 = 0;
  if (rows > 1)
    column_moments(columns_.data(), n, &x1, &x2);
  else
    column_moments(pixels + ys.first * g.width + xs.first, n, &x1, &x2);
  const i128 w = s.sum;
  out.centroid_x = x_at(static_cast<long double>(x1) / static_cast<long double>(w));
  out.sigma_x = g.hbin * std::sqrt(variance(w, x1, x2));
  if (!g.one_line) {
    out.centroid_y = y_at(static_cast<long double>(s.y1) / static_cast<long double>(w));
    out.sigma_y = g.vbin * std::sqrt(variance(w, s.y1, s.y2));
  }
  return out;
}

}  // namespace varox::detail
