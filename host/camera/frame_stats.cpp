#include "frame_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "varox/frame.h"

namespace varox::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
inline __attribute__((always_inline)) Span span_of(long lo, long hi, long start, long bin, long count) {
  Span s;
  s.first = std::max(0L, ceil_div(lo - start, bin));
  s.last = std::min(count - 1, floor_div(hi - start + 1 - bin, bin));
  s.clipped = lo < start || hi > start + count * bin - 1;
  return s;
}

// The nearest double of an exact integer: through 64 bits where it fits
// (the same number, without the slower 128-bit routine).
inline double to_d(i128 v) {
  const auto low = static_cast<std::int64_t>(v);
  if (static_cast<i128>(low) == v) return static_cast<double>(low);
  return static_cast<double>(v);
}

// |v| < 2^62 (products of two such numbers fit 128 bits).
inline bool fits62(i128 v) {
  using u128 = unsigned __int128;
  return static_cast<u128>(v + (i128{1} << 62)) < (u128{1} << 63);
}

// Spread of a distribution from its exact sums, weight total w, first and
// second moments m1, m2 (about index 0), in units of `bin`:
// sqrt(bin^2 (w*m2 - m1^2)) / w. The difference is an exact integer (never
// negative), so a large mean over a small spread loses nothing.
inline __attribute__((always_inline)) Quotient spread(i128 w, i128 m1, i128 m2, long bin) {
  i128 a = 0, b = 0;
  const bool exact = fits62(w) && fits62(m1) && fits62(m2)
                         ? (a = w * m2, b = m1 * m1, true)
                         : !__builtin_mul_overflow(w, m2, &a) && !__builtin_mul_overflow(m1, m1, &b);
  const double bb = static_cast<double>(bin) * static_cast<double>(bin);
  if (exact) return {to_d(a - b) * bb, to_d(w)};
  // Beyond 128 bits (frames of billions of pixels near full scale).
  const long double mean = static_cast<long double>(m1) / static_cast<long double>(w);
  const long double var = static_cast<long double>(m2) / static_cast<long double>(w) - mean * mean;
  return {static_cast<double>(std::max(0.0L, var)) * bb, 1.0};
}

// Sensor position of a weighted mean m1 / w of binned pixel indices counted
// from `first`: start + (first + m1 / w) * bin + (bin - 1) / 2, as one exact
// numerator over 2w.
inline __attribute__((always_inline)) Quotient position(long start, long bin, long first, i128 w, i128 m1) {
  const i128 twice_first_centre = 2 * start + bin - 1 + 2 * bin * first;
  return {to_d(twice_first_centre * w + 2 * bin * m1), to_d(2 * w)};
}

// Rows per band at most: column sums of 16-bit pixels stay within 32 bits.
constexpr long kMaxBandRows = 65536;
// Rows scanned before their segment sums go to the slots.
constexpr long kChunkRows = 64;

// The first maximum of a segment in `rows` rows (`p` its first), looked for once.
void locate_max(SegmentSums& seg, const std::uint16_t* p, long n, long stride, long rows) {
  if (seg.max_at_row >= 0) return;
  for (long i = 0; i < rows; ++i)
    if (const long c = first_index_of(p + i * stride, n, seg.max); c < n) {
      seg.max_at_row = static_cast<int>(i), seg.max_at_col = c;
      return;
    }
}

// The segments' sums over rows scanned together added to a slot (`base`:
// the first of those rows, counted from the slot's first), but for the sums
// of each row.
void add_segments(SlotSums& s, SegmentSums* seg, const std::uint16_t* rows, long stride, long count, long base,
                  const long* bounds) {
  std::uint16_t lo = 65535, hi = 0;
  for (int k = s.seg_first; k <= s.seg_last; ++k) {
    s.sumsq += seg[k].sumsq;
    s.saturated += seg[k].saturated;
    lo = std::min(lo, seg[k].min);
    hi = std::max(hi, seg[k].max);
  }
  s.min = std::min(s.min, lo);
  if (hi > s.max) {
    // The first position of the maximum in row order (an all-zero region has
    // it at its first pixel): looked for only when rows bring a new one.
    int best = -1;
    for (int k = s.seg_first; k <= s.seg_last; ++k) {
      if (seg[k].max != hi) continue;
      locate_max(seg[k], rows + bounds[k], bounds[k + 1] - bounds[k], stride, count);
      if (best < 0 || seg[k].max_at_row < seg[best].max_at_row) best = k;
    }
    s.max = hi;
    s.max_row = base + seg[best].max_at_row;
    s.max_col = bounds[best] - s.x_first + seg[best].max_at_col;
  }
}

// The sums of a line's segments [first, last] added to a slot, their
// moments shifted to the slot's first pixel.
void add_line(SlotSums& s, LineSums* seg, const std::uint16_t* line, const long* bounds, int first, int last) {
  using u128 = unsigned __int128;
  std::uint64_t sum = 0, sumsq = 0, saturated = 0;
  std::uint16_t lo = 65535, hi = 0;
  u128 x1 = 0, x2 = 0;
  for (int k = first; k <= last; ++k) {
    const LineSums& t = seg[k];
    // Widening products of 64-bit numbers (all of them not negative).
    const auto off = static_cast<std::uint64_t>(bounds[k] - s.x_first);
    const auto m1 = static_cast<u128>(t.m1);
    sum += t.sum, sumsq += t.sumsq, saturated += t.saturated;
    lo = std::min(lo, t.min), hi = std::max(hi, t.max);
    x1 += static_cast<u128>(off) * t.sum + m1;
    x2 += static_cast<u128>(off * off) * t.sum + 2 * off * m1 + static_cast<u128>(t.m2);
  }
  s.sum = sum, s.sumsq = sumsq, s.saturated = saturated, s.min = lo, s.max = hi;
  s.x1 = static_cast<i128>(x1), s.x2 = static_cast<i128>(x2);
  int best = first;
  while (seg[best].max != hi) ++best;
  if (seg[best].max_at < 0) seg[best].max_at = first_index_of(line + bounds[best], bounds[best + 1] - bounds[best], hi);
  s.max_col = bounds[best] - s.x_first + seg[best].max_at;
}

// Quotients per slot: mean, centroid x (and y); stddev, sigma x (and y).
int quotients_per_slot(const FrameGeometry& g) { return g.one_line ? 2 : 3; }

// A slot's numbers from its sums: the integer ones, and the others as
// quotients (ratio: mean, centroid x, y; root: stddev, sigma x, y), taken
// for all slots together by take_quotients.
void finish(const SlotSums& s, const FrameGeometry& g, RegionStats* out, Quotient* ratio, Quotient* root) {
  out->pixels =
      static_cast<std::uint64_t>(s.x_last - s.x_first + 1) * static_cast<std::uint64_t>(s.y_last - s.y_first + 1);
  out->sum = s.sum;
  out->saturated = s.saturated;
  out->min = s.min;
  out->max = s.max;
  // Centres of binned pixels: exact in a double.
  out->max_x = g.x_start + (s.x_first + s.max_col) * g.hbin + (g.hbin - 1) / 2.0;
  if (!g.one_line) out->max_y = g.y_start + (s.y_first + s.max_row) * g.vbin + (g.vbin - 1) / 2.0;
  const i128 np = out->pixels;
  ratio[0] = {to_d(s.sum), to_d(np)};
  root[0] = spread(np, s.sum, s.sumsq, 1);
  const i128 w = s.sum;
  for (int i = 1; i < quotients_per_slot(g); ++i) ratio[i] = root[i] = Quotient{};
  if (w == 0) return;
  ratio[1] = position(g.x_start, g.hbin, s.x_first, w, s.x1);
  root[1] = spread(w, s.x1, s.x2, g.hbin);
  if (!g.one_line) {
    ratio[2] = position(g.y_start, g.vbin, s.y_first, w, s.y1);
    root[2] = spread(w, s.y1, s.y2, g.vbin);
  }
}

// The quotients of all slots at once: independent of each other, the
// divisions and roots overlap instead of each waiting for the one before.
// r[i] = num / den of ratio[i], q[i] = sqrt(num) / den of root[i].
void take_quotients(const Quotient* ratio, const Quotient* root, std::size_t n, double* r, double* q) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= n; i += 2) {
    const __m128d a0 = _mm_loadu_pd(&ratio[i].num), a1 = _mm_loadu_pd(&ratio[i + 1].num);
    _mm_storeu_pd(r + i, _mm_div_pd(_mm_unpacklo_pd(a0, a1), _mm_unpackhi_pd(a0, a1)));
    const __m128d b0 = _mm_loadu_pd(&root[i].num), b1 = _mm_loadu_pd(&root[i + 1].num);
    _mm_storeu_pd(q + i, _mm_div_pd(_mm_sqrt_pd(_mm_unpacklo_pd(b0, b1)), _mm_unpackhi_pd(b0, b1)));
  }
#endif
  for (; i < n; ++i) {
    r[i] = ratio[i].num / ratio[i].den;
    q[i] = std::sqrt(root[i].num) / root[i].den;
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
  run(pixels, g, &region, 1, &out);
  return out;
}

void StatsComputer::compute(const std::uint16_t* pixels, const FrameGeometry& g, std::span<const StatsRegion> regions,
                            std::vector<RegionStats>* out) {
  which_.assign(1, nullptr);
  for (const StatsRegion& r : regions) which_.push_back(&r);
  out->resize(which_.size());
  run(pixels, g, which_.data(), which_.size(), out->data());
}

// One pass for all slots: the rows cut into bands where the slots covering
// them change, each band's rows into segments where they change; every pixel
// is read once, its segment's sums go to each slot that covers it.
void StatsComputer::run(const std::uint16_t* pixels, const FrameGeometry& g, const StatsRegion* const* regions,
                        std::size_t count, RegionStats* out) {
  // Copies of a constant empty value: a temporary built on the stack in
  // pieces and read back whole costs a stalled load each.
  static const RegionStats kNoStats{};
  for (std::size_t k = 0; k < count; ++k) out[k] = kNoStats;
  if (!pixels || g.width <= 0 || g.height <= 0) return;
  if (!same_plan(g, regions, count)) make_plan(g, regions, count);
  if (g.one_line) return run_line(pixels, g, count, out);
  slots_ = plan_slots_;
  for (std::size_t b = 0; b < bands_.size(); ++b) scan_band(pixels, g, b);
  finish_all(g, count, out);
}

// A one-line frame: each segment's sums in one pass over the line, then
// every slot's from the segments it spans.
void StatsComputer::run_line(const std::uint16_t* line, const FrameGeometry& g, std::size_t count, RegionStats* out) {
  if (!bands_.empty()) {
    const long* bounds = plan_bounds_.data() + bands_[0].bounds_at;
    const int segments = static_cast<int>(bands_[0].bounds_count) - 1;
    line_sums_.resize(static_cast<std::size_t>(segments));
    scan_line(line, bounds, segments, g.saturation, line_sums_.data());
    const std::size_t kq = static_cast<std::size_t>(quotients_per_slot(g));
    ratios_.resize(kq * count);
    roots_.resize(kq * count);
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k)
      if (plan_cover_[k] != Cover::outside && plan_same_[k] == k) {
        // The sums straight to the numbers (kept in registers).
        SlotSums s = plan_slots_[k];
        add_line(s, line_sums_.data(), line, bounds, plan_segs_[2 * k], plan_segs_[2 * k + 1]);
        finish(s, g, &out[k], &ratios_[n], &roots_[n]);
        n += kq;
      }
    return settle(g, count, n, out);
  }
  finish_all(g, count, out);
}

// Slots of the same binned pixels as an earlier one (regions that differ
// only where no pixel is, or only in y on a one-line frame) take its numbers.
void StatsComputer::finish_all(const FrameGeometry& g, std::size_t count, RegionStats* out) {
  const std::size_t kq = static_cast<std::size_t>(quotients_per_slot(g));
  ratios_.resize(kq * count);
  roots_.resize(kq * count);
  std::size_t n = 0;
  for (std::size_t k = 0; k < count; ++k)
    if (plan_cover_[k] != Cover::outside && plan_same_[k] == k)
      finish(slots_[k], g, &out[k], &ratios_[n], &roots_[n]), n += kq;
  settle(g, count, n, out);
}

// The n quotients of the slots' numbers taken and given to the slots that
// own them, in order; the others take an earlier slot's numbers.
void StatsComputer::settle(const FrameGeometry& g, std::size_t count, std::size_t n, RegionStats* out) {
  const std::size_t kq = static_cast<std::size_t>(quotients_per_slot(g));
  auto own = [&](std::size_t k) { return plan_cover_[k] != Cover::outside && plan_same_[k] == k; };
  values_.resize(2 * n);
  double *r = values_.data(), *q = r + n;
  take_quotients(ratios_.data(), roots_.data(), n, r, q);
  for (std::size_t k = 0; k < count; ++k) {
    if (plan_cover_[k] == Cover::outside) continue;
    if (!own(k)) {
      out[k] = out[plan_same_[k]];
      out[k].cover = plan_cover_[k];
      continue;
    }
    out[k].cover = plan_cover_[k];
    out[k].mean = r[0], out[k].centroid_x = r[1], out[k].stddev = q[0], out[k].sigma_x = q[1];
    if (kq > 2) out[k].centroid_y = r[2], out[k].sigma_y = q[2];
    r += kq, q += kq;
  }
}

bool StatsComputer::same_plan(const FrameGeometry& g, const StatsRegion* const* regions, std::size_t count) const {
  if (!planned_ || !(g == plan_g_) || plan_key_.size() != 5 * count) return false;
  for (std::size_t k = 0; k < count; ++k) {
    const int* key = plan_key_.data() + 5 * k;
    const StatsRegion* r = regions[k];
    if (key[0] != (r ? 1 : 0) || (r && (key[1] != r->x0 || key[2] != r->y0 || key[3] != r->x1 || key[4] != r->y1)))
      return false;
  }
  return true;
}

void StatsComputer::make_plan(const FrameGeometry& g, const StatsRegion* const* regions, std::size_t count) {
  static const SlotSums kNoSums{};
  planned_ = true;
  plan_g_ = g;
  plan_key_.clear();
  plan_slots_.assign(count, kNoSums);
  plan_cover_.assign(count, Cover::outside);
  ybounds_.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const StatsRegion* r = regions[k];
    plan_key_.insert(plan_key_.end(), {r ? 1 : 0, r ? r->x0 : 0, r ? r->y0 : 0, r ? r->x1 : 0, r ? r->y1 : 0});
    Span xs{0, g.width - 1L, false}, ys{0, g.height - 1L, false};
    if (r) {
      xs = span_of(r->x0, r->x1, g.x_start, g.hbin, g.width);
      if (!g.one_line) ys = span_of(r->y0, r->y1, g.y_start, g.vbin, g.height);
    }
    if (xs.first > xs.last || ys.first > ys.last) continue;  // no binned pixel inside: empty
    plan_cover_[k] = xs.clipped || ys.clipped ? Cover::clipped : Cover::inside;
    SlotSums& s = plan_slots_[k];
    s.x_first = xs.first, s.x_last = xs.last, s.y_first = ys.first, s.y_last = ys.last;
    ybounds_.push_back(ys.first);
    ybounds_.push_back(ys.last + 1);
  }
  plan_same_.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const SlotSums& s = plan_slots_[k];
    plan_same_[k] = k;
    for (std::size_t e = 0; e < k && plan_same_[k] == k; ++e) {
      const SlotSums& o = plan_slots_[e];
      if (plan_cover_[e] != Cover::outside && o.x_first == s.x_first && o.x_last == s.x_last &&
          o.y_first == s.y_first && o.y_last == s.y_last)
        plan_same_[k] = e;
    }
  }
  std::sort(ybounds_.begin(), ybounds_.end());
  ybounds_.erase(std::unique(ybounds_.begin(), ybounds_.end()), ybounds_.end());
  bands_.clear();
  plan_bounds_.clear();
  plan_segs_.clear();
  for (std::size_t i = 0; i + 1 < ybounds_.size(); ++i)
    for (long y = ybounds_[i]; y < ybounds_[i + 1]; y += kMaxBandRows)
      plan_band(y, std::min(ybounds_[i + 1], y + kMaxBandRows));
}

// Rows [y0, y1), covered by the same slots: the bounds of their segments and
// the segments each slot spans.
void StatsComputer::plan_band(long y0, long y1) {
  bounds_.clear();
  for (const SlotSums& s : plan_slots_)
    if (s.covers(y0)) {
      bounds_.push_back(s.x_first);
      bounds_.push_back(s.x_last + 1);
    }
  if (bounds_.empty()) return;
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  bands_.push_back({y0, y1, plan_bounds_.size(), bounds_.size()});
  plan_bounds_.insert(plan_bounds_.end(), bounds_.begin(), bounds_.end());
  for (const SlotSums& s : plan_slots_) {
    int first = 0, last = -1;
    if (s.covers(y0)) {
      first = static_cast<int>(std::lower_bound(bounds_.begin(), bounds_.end(), s.x_first) - bounds_.begin());
      last = static_cast<int>(std::lower_bound(bounds_.begin(), bounds_.end(), s.x_last + 1) - bounds_.begin()) - 1;
    }
    plan_segs_.push_back(first);
    plan_segs_.push_back(last);
  }
}

void StatsComputer::scan_band(const std::uint16_t* pixels, const FrameGeometry& g, std::size_t band) {
  const Band& b = bands_[band];
  const auto at = plan_bounds_.begin() + static_cast<long>(b.bounds_at);
  bounds_.assign(at, at + static_cast<long>(b.bounds_count));
  const int segments = static_cast<int>(bounds_.size()) - 1;
  const int* seg = plan_segs_.data() + 2 * band * slots_.size();
  for (std::size_t k = 0; k < slots_.size(); ++k) slots_[k].seg_first = seg[2 * k], slots_[k].seg_last = seg[2 * k + 1];
  // A band of one row needs no column sums: its pixels are its columns.
  const bool cols = b.y1 - b.y0 > 1;
  if (cols) {
    if (columns_.size() < static_cast<std::size_t>(g.width)) columns_.resize(static_cast<std::size_t>(g.width));
    std::fill(columns_.begin() + bounds_.front(), columns_.begin() + bounds_.back(), 0u);
  }
  segments_.resize(static_cast<std::size_t>(segments));
  row_sums_.resize(static_cast<std::size_t>(kChunkRows * segments));
  for (long y = b.y0; y < b.y1; y += kChunkRows) {
    const long n = std::min(kChunkRows, b.y1 - y);
    const std::uint16_t* rows = pixels + y * g.width;
    scan_rows(rows, g.width, n, bounds_.data(), segments, g.saturation, cols ? columns_.data() : nullptr,
              row_sums_.data(), segments_.data());
    add_rows(rows, g, y, n, segments);
  }
  add_moments(pixels, g, b.y0, b.y1);
}

// Rows scanned together added to the slots that cover them. The row
// moments in 64 bits about the first of the rows (at most 64 rows of frames
// narrower than 2^30 pixels), then shifted to the slot's first row.
void StatsComputer::add_rows(const std::uint16_t* rows, const FrameGeometry& g, long y0, long count, int segments) {
  for (SlotSums& s : slots_) {
    if (s.seg_first > s.seg_last) continue;
    std::uint64_t c0 = 0, c1 = 0, c2 = 0;
    for (long r = 0; r < count; ++r) {
      const std::uint64_t* row = row_sums_.data() + r * segments;
      std::uint64_t sum = 0;
      for (int k = s.seg_first; k <= s.seg_last; ++k) sum += row[k];
      const auto u = static_cast<std::uint64_t>(r);
      c0 += sum, c1 += sum * u, c2 += sum * u * u;
    }
    const i128 base = y0 - s.y_first;
    s.sum += c0;
    s.y1 += base * c0 + c1;
    s.y2 += base * base * c0 + 2 * base * c1 + c2;
    add_segments(s, segments_.data(), rows, g.width, count, y0 - s.y_first, bounds_.data());
  }
}

// The band's column moments, once per segment, shifted to each slot's first
// column: the sums over all bands are those of the slot's column sums.
void StatsComputer::add_moments(const std::uint16_t* pixels, const FrameGeometry& g, long y0, long y1) {
  for (int k = 0; k + 1 < static_cast<int>(bounds_.size()); ++k) {
    const auto in = [k](const SlotSums& s) { return s.seg_first <= k && k <= s.seg_last; };
    if (std::none_of(slots_.begin(), slots_.end(), in)) continue;
    const long a = bounds_[k], n = bounds_[k + 1] - a;
    const Moments m = y1 - y0 > 1 ? moments_of(columns_.data() + a, n) : moments_of(pixels + y0 * g.width + a, n);
    for (SlotSums& s : slots_) {
      if (!in(s)) continue;
      const i128 off = a - s.x_first;
      s.x1 += off * m.m0 + m.m1;
      s.x2 += off * off * m.m0 + 2 * off * m.m1 + m.m2;
    }
  }
}

}  // namespace varox::detail
