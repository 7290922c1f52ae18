#include "frame_stats_sums.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace varox::detail {

namespace {

const SegmentSums kNoSums{};

// The portable loop of one segment (vectorised by the compiler where it can).
template <bool kCols>
inline __attribute__((always_inline)) void segment_plain(const std::uint16_t* p, long n, std::uint32_t* cols,
                                                         SegmentSums* o) {
  std::uint64_t s = 0, q = 0;
  std::uint16_t lo = 65535, hi = 0;
  for (long j = 0; j < n; ++j) {
    const std::uint32_t v = p[j];
    if constexpr (kCols) cols[j] += v;
    s += v;
    q += v * v;
    lo = std::min<std::uint16_t>(lo, static_cast<std::uint16_t>(v));
    hi = std::max<std::uint16_t>(hi, static_cast<std::uint16_t>(v));
  }
  o->sum += s;
  o->sumsq += q;
  o->min = std::min(o->min, lo);
  o->max = std::max(o->max, hi);
}

// Saturated pixels are rare: counted only in a row whose maximum reaches
// the level.
inline std::uint64_t count_saturated(const std::uint16_t* p, long n, std::uint16_t saturation) {
  std::uint64_t sat = 0;
  for (long j = 0; j < n; ++j) sat += p[j] >= saturation;
  return sat;
}

// A row's segment's sums added to the segment's over the rows; its sum.
inline std::uint64_t merge(const SegmentSums& t, SegmentSums* o) {
  o->sum += t.sum;
  o->sumsq += t.sumsq;
  o->min = std::min(o->min, t.min);
  o->max = std::max(o->max, t.max);
  return t.sum;
}

void scan_rows_plain(const std::uint16_t* base, long stride, long rows, const long* bounds, int segments,
                     std::uint16_t saturation, std::uint32_t* cols, std::uint64_t* row_sums, SegmentSums* out) {
  std::fill(out, out + segments, kNoSums);
  for (long r = 0; r < rows; ++r)
    for (int k = 0; k < segments; ++k) {
      const std::uint16_t* p = base + r * stride + bounds[k];
      const long n = bounds[k + 1] - bounds[k];
      SegmentSums t = kNoSums;
      if (cols)
        segment_plain<true>(p, n, cols + bounds[k], &t);
      else
        segment_plain<false>(p, n, nullptr, &t);
      if (t.max >= saturation) out[k].saturated += count_saturated(p, n, saturation);
      row_sums[r * segments + k] = merge(t, out + k);
    }
}

// Moments of c[0..n): blocks of 64 values summed in 64 bits about the
// block's first index, then shifted to index 0 in 128 bits.
template <class T>
Moments moments_blocks(const T* c, long n) {
  constexpr long kBlock = 64;
  Moments m;
  for (long b = 0; b < n; b += kBlock) {
    const long len = std::min(kBlock, n - b);
    std::uint64_t s0 = 0, s1 = 0, s2 = 0;
    for (long t = 0; t < len; ++t) {
      const std::uint64_t v = c[b + t];
      s0 += v;
      s1 += v * static_cast<std::uint32_t>(t);
      s2 += v * static_cast<std::uint32_t>(t * t);
    }
    m.m0 += s0;
    m.m1 += static_cast<i128>(b) * s0 + s1;
    m.m2 += static_cast<i128>(b) * b * s0 + 2 * static_cast<i128>(b) * s1 + s2;
  }
  return m;
}

// A one-line frame's segments, one after the other.
void scan_line_plain(const std::uint16_t* line, const long* bounds, int segments, std::uint16_t saturation,
                     LineSums* out) {
  for (int k = 0; k < segments; ++k) {
    const std::uint16_t* p = line + bounds[k];
    const long n = bounds[k + 1] - bounds[k];
    SegmentSums t = kNoSums;
    segment_plain<false>(p, n, nullptr, &t);
    const Moments m = moments_blocks(p, n);
    LineSums& o = out[k];
    o = LineSums{};
    o.sum = t.sum, o.sumsq = t.sumsq, o.min = t.min, o.max = t.max, o.m1 = m.m1, o.m2 = m.m2;
    if (t.max >= saturation) o.saturated = count_saturated(p, n, saturation);
  }
}

#if defined(__x86_64__)

#define QCAM_AVX2 __attribute__((target("avx2")))

// Sum of the eight signed 32-bit lanes.
QCAM_AVX2 inline std::uint64_t lanes_sum_u64(__m256i s) {
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(h, _mm_unpackhi_epi64(h, h))));
}

// Sum of the eight signed 32-bit lanes.
QCAM_AVX2 inline std::int64_t lanes_sum_i32(__m256i s) {
  const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(s)),
                                        _mm256_cvtepi32_epi64(_mm256_extracti128_si256(s, 1)));
  return static_cast<std::int64_t>(lanes_sum_u64(wide));
}

// Per 64-bit lane, the exact sum of the pairs of squares m that went into the
// two 32-bit lanes: q their sum modulo 2^32, qh the sum of their high 16
// bits. The sum is 65536 qh plus that of their low halves, which stays below
// 2^32 for 2^14 steps: (q - 65536 qh) modulo 2^32.
QCAM_AVX2 inline __m256i squares(__m256i q, __m256i qh) {
  const __m256i low = _mm256_sub_epi32(q, _mm256_slli_epi32(qh, 16));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wide_low = _mm256_add_epi64(_mm256_unpacklo_epi32(low, zero), _mm256_unpackhi_epi32(low, zero));
  const __m256i wide_high = _mm256_add_epi64(_mm256_unpacklo_epi32(qh, zero), _mm256_unpackhi_epi32(qh, zero));
  return _mm256_add_epi64(wide_low, _mm256_slli_epi64(wide_high, 16));
}

// One segment's vector sums over the rows scanned so far: the extremes,
// the squares (q, qh, see squares(); folded into `dd` every 2^14 steps) and
// the sum and count of the pixels they took.
struct LaneSums {
  __m256i lo, hi, q, qh;
  long steps;
  std::uint64_t dd, sum, count;
};

// One row of a segment, 16 pixels at a time; the row's sum. The pixels
// biased to signed 16 bits (d = v - 32768) let one multiply-add give pairs
// of squares: v^2 = d^2 + 65536 v - 2^30. Each 32-bit lane of the row's sum
// of d gains at most 2^16 a step, for at most 2^14 steps before it is folded.
template <bool kCols>
QCAM_AVX2 inline __attribute__((always_inline)) std::uint64_t row_avx2(const std::uint16_t* p, long n,
                                                                       std::uint32_t* cols, std::uint16_t saturation,
                                                                       LaneSums& a, SegmentSums* o) {
  constexpr long kSteps = 1L << 14;
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000)), ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo = a.lo, hi = zero, q = a.q, qh = a.qh;  // hi: of this row
  std::int64_t sum_d = 0;
  long j = 0;
  while (n - j >= 16) {
    if (a.steps == kSteps) {
      a.dd += lanes_sum_u64(squares(q, qh));
      q = qh = zero, a.steps = 0;
    }
    const long end = j + std::min(16 * (kSteps - a.steps), (n - j) & ~15L);
    a.steps += (end - j) / 16;
    __m256i s = zero;
    for (; j < end; j += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
      lo = _mm256_min_epu16(lo, v);
      hi = _mm256_max_epu16(hi, v);
      const __m256i d = _mm256_xor_si256(v, bias);
      s = _mm256_add_epi32(s, _mm256_madd_epi16(d, ones));
      const __m256i m = _mm256_madd_epi16(d, d);
      q = _mm256_add_epi32(q, m);
      qh = _mm256_add_epi32(qh, _mm256_srli_epi32(m, 16));
      if constexpr (kCols) {
        __m256i* c = reinterpret_cast<__m256i*>(cols + j);
        const __m256i w0 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)));
        const __m256i w1 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 8)));
        _mm256_storeu_si256(c, _mm256_add_epi32(_mm256_loadu_si256(c), w0));
        _mm256_storeu_si256(c + 1, _mm256_add_epi32(_mm256_loadu_si256(c + 1), w1));
      }
    }
    sum_d += lanes_sum_i32(s);
  }
  a.lo = lo, a.hi = _mm256_max_epu16(a.hi, hi), a.q = q, a.qh = qh;
  const auto count = static_cast<std::uint64_t>(j);
  const auto sum = static_cast<std::uint64_t>(sum_d + 32768 * static_cast<std::int64_t>(count));
  a.sum += sum, a.count += count;
  // A lane at or above the level: max(lane, level) == lane.
  const __m256i level = _mm256_set1_epi16(static_cast<short>(saturation));
  bool reached = count > 0 && _mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_max_epu16(hi, level), hi)) != 0;
  std::uint64_t tail_sum = 0;
  if (j < n) {
    SegmentSums tail = kNoSums;
    segment_plain<kCols>(p + j, n - j, cols ? cols + j : nullptr, &tail);
    reached = reached || tail.max >= saturation;
    tail_sum = merge(tail, o);
  }
  if (reached) o->saturated += count_saturated(p, n, saturation);
  return sum + tail_sum;
}

// A segment's vector sums added to its sums over the rows.
QCAM_AVX2 inline void finish_lanes(const LaneSums& a, SegmentSums* o) {
  o->sum += a.sum;
  o->sumsq += a.dd + lanes_sum_u64(squares(a.q, a.qh)) + 65536 * a.sum - (a.count << 30);
  if (a.count == 0) return;
  const __m128i l8 = _mm_min_epu16(_mm256_castsi256_si128(a.lo), _mm256_extracti128_si256(a.lo, 1));
  const __m128i h8 = _mm_max_epu16(_mm256_castsi256_si128(a.hi), _mm256_extracti128_si256(a.hi, 1));
  o->min = std::min(o->min, static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(l8))));
  const __m128i all = _mm_set1_epi16(-1);
  const auto top = static_cast<std::uint16_t>(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h8, all))));
  o->max = std::max(o->max, top);
}

// Segments a group at a time, each with its vector sums kept over the rows
// and reduced once at the end.
QCAM_AVX2 void scan_rows_avx2(const std::uint16_t* base, long stride, long rows, const long* bounds, int segments,
                              std::uint16_t saturation, std::uint32_t* cols, std::uint64_t* row_sums,
                              SegmentSums* out) {
  constexpr int kGroup = 32;
  std::fill(out, out + segments, kNoSums);
  for (int g0 = 0; g0 < segments; g0 += kGroup) {
    const int g1 = std::min(segments, g0 + kGroup);
    LaneSums acc[kGroup];
    for (LaneSums& a : acc)
      a = {_mm256_set1_epi16(-1), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), 0, 0, 0, 0};
    for (long r = 0; r < rows; ++r)
      for (int k = g0; k < g1; ++k) {
        const std::uint16_t* p = base + r * stride + bounds[k];
        const long n = bounds[k + 1] - bounds[k];
        LaneSums& a = acc[k - g0];
        row_sums[r * segments + k] = cols ? row_avx2<true>(p, n, cols + bounds[k], saturation, a, out + k)
                                          : row_avx2<false>(p, n, nullptr, saturation, a, out + k);
      }
    for (int k = g0; k < g1; ++k) finish_lanes(acc[k - g0], out + k);
  }
}

// Moments of 16-bit values, 16 lanes at once: per lane the running sums
// P += v, Q += P, R += Q over K steps are sum v, sum (K - k) v and
// sum (K - k)(K - k + 1)/2 v, whence sum k v = K P - Q and
// sum k^2 v = K^2 P - 2 K Q + 2 R - Q. 64 steps keep R within 32 bits
// (65535 * 64 * 65 * 66 / 6 < 2^32).
inline void fold_lanes(const std::uint32_t* p, const std::uint32_t* q, const std::uint32_t* r, long steps, long b,
                       Moments* m) {
  std::uint64_t sp = 0, sjp = 0, sjjp = 0, s1 = 0, sj1 = 0, s2 = 0;
  const std::uint64_t k = static_cast<std::uint64_t>(steps);
  for (std::uint64_t j = 0; j < 16; ++j) {
    const std::uint64_t k1 = k * p[j] - q[j];
    const std::uint64_t k2 = k * k * p[j] - 2 * k * q[j] + 2 * std::uint64_t{r[j]} - q[j];
    sp += p[j], sjp += j * p[j], sjjp += j * j * p[j];
    s1 += k1, sj1 += j * k1, s2 += k2;
  }
  // Lane j's values stand at b + 16 k + j.
  const i128 at = b;
  m->m0 += sp;
  m->m1 += at * sp + sjp + 16 * static_cast<i128>(s1);
  m->m2 +=
      at * at * sp + 2 * at * sjp + sjjp + 32 * at * s1 + 32 * static_cast<i128>(sj1) + 256 * static_cast<i128>(s2);
}

QCAM_AVX2 Moments moments16_avx2(const std::uint16_t* c, long n) {
  constexpr long kSteps = 64;
  Moments m;
  long b = 0;
  while (n - b >= 16) {
    const long steps = std::min(kSteps, (n - b) / 16);
    __m256i p0 = _mm256_setzero_si256(), p1 = p0, q0 = p0, q1 = p0, r0 = p0, r1 = p0;
    for (long k = 0; k < steps; ++k) {
      const auto* src = reinterpret_cast<const __m128i*>(c + b + 16 * k);
      p0 = _mm256_add_epi32(p0, _mm256_cvtepu16_epi32(_mm_loadu_si128(src)));
      p1 = _mm256_add_epi32(p1, _mm256_cvtepu16_epi32(_mm_loadu_si128(src + 1)));
      q0 = _mm256_add_epi32(q0, p0), q1 = _mm256_add_epi32(q1, p1);
      r0 = _mm256_add_epi32(r0, q0), r1 = _mm256_add_epi32(r1, q1);
    }
    alignas(32) std::uint32_t lp[16], lq[16], lr[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lp), p0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lp + 8), p1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lq), q0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lq + 8), q1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lr), r0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lr + 8), r1);
    fold_lanes(lp, lq, lr, steps, b, &m);
    b += 16 * steps;
  }
  const Moments tail = moments_blocks(c + b, n - b);
  m.m0 += tail.m0;
  m.m1 += tail.m1 + b * tail.m0;
  m.m2 += tail.m2 + 2 * static_cast<i128>(b) * tail.m1 + static_cast<i128>(b) * b * tail.m0;
  return m;
}

// The 32-bit lanes of x added in pairs into 64-bit lanes.
QCAM_AVX2 inline __m256i wide(__m256i x) {
  return _mm256_add_epi64(_mm256_and_si256(x, _mm256_set1_epi64x(0xffffffff)), _mm256_srli_epi64(x, 32));
}

// [sum of a's 64-bit lanes, sum of b's].
QCAM_AVX2 inline __m128i two(__m256i a, __m256i b) {
  const __m256i t = _mm256_add_epi64(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  return _mm_add_epi64(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

// The moments of a block of `steps` steps of `width` lanes from index b of a
// segment, from its lane totals: P (sp), the lane-weighted P (sjp, sjjp), Q
// (sq), the lane-weighted Q (sjq) and R (sr) of fold_lanes.
inline void add_block_moments(Moments* m, long b, std::int64_t steps, std::int64_t width, std::int64_t sp,
                              std::int64_t sjp, std::int64_t sjjp, std::int64_t sq, std::int64_t sjq, std::int64_t sr) {
  const std::int64_t k = steps;
  const std::int64_t s1 = k * sp - sq, sj1 = k * sjp - sjq, s2 = k * k * sp - (2 * k + 1) * sq + 2 * sr;
  const i128 at = b, w = width;
  m->m0 += sp;
  m->m1 += at * sp + sjp + w * s1;
  m->m2 += at * at * sp + 2 * at * sjp + sjjp + 2 * w * at * s1 + 2 * w * sj1 + w * w * s2;
}

// The moments of a block of `steps` steps of 16 values from index b of a
// segment from the running sums of its lanes (see fold_lanes), the 16 lanes
// at once: P, Q and the lane-weighted sums below stay within 32 bits
// (at most 64 steps); R is widened before its lanes are added.
QCAM_AVX2 inline void fold_vector(__m256i p0, __m256i p1, __m256i q0, __m256i q1, __m256i r0, __m256i r1, long steps,
                                  long b, Moments* m) {
  const __m256i j0 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), j1 = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i jj0 = _mm256_mullo_epi32(j0, j0), jj1 = _mm256_mullo_epi32(j1, j1);
  const __m128i s_p = two(wide(_mm256_add_epi32(p0, p1)),
                          wide(_mm256_add_epi32(_mm256_mullo_epi32(p0, j0), _mm256_mullo_epi32(p1, j1))));
  const __m128i s_q = two(wide(_mm256_add_epi32(_mm256_mullo_epi32(p0, jj0), _mm256_mullo_epi32(p1, jj1))),
                          wide(_mm256_add_epi32(q0, q1)));
  const __m128i s_r = two(wide(_mm256_add_epi32(_mm256_mullo_epi32(q0, j0), _mm256_mullo_epi32(q1, j1))),
                          _mm256_add_epi64(wide(r0), wide(r1)));
  const std::int64_t sp = _mm_cvtsi128_si64(s_p), sjp = _mm_extract_epi64(s_p, 1);
  const std::int64_t sjjp = _mm_cvtsi128_si64(s_q), sq = _mm_extract_epi64(s_q, 1);
  const std::int64_t sjq = _mm_cvtsi128_si64(s_r), sr = _mm_extract_epi64(s_r, 1);
  add_block_moments(m, b, steps, 16, sp, sjp, sjjp, sq, sjq, sr);
}

// The values from index `from` of a segment one by one.
void line_tail(const std::uint16_t* p, long from, long n, LineSums* o) {
  for (long t = from; t < n; ++t) {
    const std::uint64_t v = p[t];
    o->sum += v, o->sumsq += v * v;
    o->m1 += static_cast<i128>(v) * t, o->m2 += static_cast<i128>(v) * t * t;
    o->min = std::min<std::uint16_t>(o->min, static_cast<std::uint16_t>(v));
    o->max = std::max<std::uint16_t>(o->max, static_cast<std::uint16_t>(v));
  }
}

// One segment of a line, 16 pixels at a time: the extremes and squares as
// in row_avx2, the moments from running sums per lane (moments16_avx2).
QCAM_AVX2 void line_segment_avx2(const std::uint16_t* p, long n, std::uint16_t saturation, LineSums* o) {
  constexpr long kBlock = 64, kSquareSteps = 1L << 14;
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000)), zero = _mm256_setzero_si256();
  __m256i lo = _mm256_set1_epi16(-1), hi = zero, q = zero, qh = zero;
  Moments m;
  std::uint64_t dd = 0;
  long b = 0, square_steps = 0;
  while (n - b >= 16) {
    const long steps = std::min(kBlock, (n - b) / 16);
    if (square_steps + steps > kSquareSteps) {
      dd += lanes_sum_u64(squares(q, qh));
      q = qh = zero, square_steps = 0;
    }
    square_steps += steps;
    __m256i p0 = zero, p1 = zero, q0 = zero, q1 = zero, r0 = zero, r1 = zero;
    const std::uint16_t* at = p + b;
#pragma GCC unroll 2
    for (long k = 0; k < steps; ++k, at += 16) {
      p0 = _mm256_add_epi32(p0, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
      p1 = _mm256_add_epi32(p1, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8))));
      q0 = _mm256_add_epi32(q0, p0), q1 = _mm256_add_epi32(q1, p1);
      r0 = _mm256_add_epi32(r0, q0), r1 = _mm256_add_epi32(r1, q1);
    }
    // The extremes and squares in a pass of their own over the same pixels
    // (from the first-level cache): in one loop with the moments they would
    // not all stay in registers.
    at = p + b;
    for (long k = 0; k < steps; ++k, at += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      lo = _mm256_min_epu16(lo, v);
      hi = _mm256_max_epu16(hi, v);
      const __m256i d = _mm256_xor_si256(v, bias);
      const __m256i sq = _mm256_madd_epi16(d, d);
      q = _mm256_add_epi32(q, sq);
      qh = _mm256_add_epi32(qh, _mm256_srli_epi32(sq, 16));
    }
    fold_vector(p0, p1, q0, q1, r0, r1, steps, b, &m);
    b += 16 * steps;
  }
  *o = LineSums{};
  const auto sum = static_cast<std::uint64_t>(m.m0);
  o->sum = sum, o->m1 = m.m1, o->m2 = m.m2;
  o->sumsq = dd + lanes_sum_u64(squares(q, qh)) + 65536 * sum - (static_cast<std::uint64_t>(b) << 30);
  if (b > 0) {
    const __m128i l8 = _mm_min_epu16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    const __m128i h8 = _mm_max_epu16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    o->min = static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(l8)));
    o->max = static_cast<std::uint16_t>(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h8, _mm_set1_epi16(-1)))));
  }
  line_tail(p, b, n, o);
  if (o->max >= saturation) o->saturated = count_saturated(p, n, saturation);
}

QCAM_AVX2 void scan_line_avx2(const std::uint16_t* line, const long* bounds, int segments, std::uint16_t saturation,
                              LineSums* out) {
  for (int k = 0; k < segments; ++k)
    line_segment_avx2(line + bounds[k], bounds[k + 1] - bounds[k], saturation, out + k);
}

#define QCAM_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

// The compiler's own 512-bit intrinsics start from undefined vectors it
// then warns about.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and refuses unknown ones
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// The 32-bit lanes of x added in pairs into 64-bit lanes, and those summed.
QCAM_AVX512 inline std::int64_t lanes_total(__m512i x) {
  const __m512i low = _mm512_and_si512(x, _mm512_set1_epi64(0xffffffff));
  return _mm512_reduce_add_epi64(_mm512_add_epi64(low, _mm512_srli_epi64(x, 32)));
}

// fold_vector for 32 lanes (j < 16 in the first vector, 16 + j in the
// second) after at most 32 steps: P, Q, R and the lane-weighted sums of
// both vectors together stay within 32 bits.
QCAM_AVX512 inline void fold_vector512(__m512i p0, __m512i p1, __m512i q0, __m512i q1, __m512i r0, __m512i r1,
                                       long steps, long b, Moments* m) {
  const __m512i j0 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i j1 = _mm512_add_epi32(j0, _mm512_set1_epi32(16));
  const __m512i jj0 = _mm512_mullo_epi32(j0, j0), jj1 = _mm512_mullo_epi32(j1, j1);
  const std::int64_t sp = lanes_total(_mm512_add_epi32(p0, p1));
  const std::int64_t sjp = lanes_total(_mm512_add_epi32(_mm512_mullo_epi32(p0, j0), _mm512_mullo_epi32(p1, j1)));
  const std::int64_t sjjp = lanes_total(_mm512_add_epi32(_mm512_mullo_epi32(p0, jj0), _mm512_mullo_epi32(p1, jj1)));
  const std::int64_t sq = lanes_total(_mm512_add_epi32(q0, q1));
  const std::int64_t sjq = lanes_total(_mm512_add_epi32(_mm512_mullo_epi32(q0, j0), _mm512_mullo_epi32(q1, j1)));
  const std::int64_t sr = lanes_total(_mm512_add_epi32(r0, r1));
  add_block_moments(m, b, steps, 32, sp, sjp, sjjp, sq, sjq, sr);
}

// line_segment_avx2 32 pixels a step, in one loop (32 vector registers
// hold all the running sums).
QCAM_AVX512 void line_segment_avx512(const std::uint16_t* p, long n, std::uint16_t saturation, LineSums* o) {
  constexpr long kBlock = 32, kSquareSteps = 1L << 14;
  const __m512i bias = _mm512_set1_epi16(static_cast<short>(0x8000)), zero = _mm512_setzero_si512();
  __m512i lo = _mm512_set1_epi16(-1), hi = zero, q = zero, qh = zero;
  Moments m;
  std::uint64_t dd = 0;
  long b = 0, square_steps = 0;
  // The exact sum of the squares in q and qh (see squares()).
  auto fold_squares = [](__m512i q, __m512i qh) QCAM_AVX512 {
    const __m512i low = _mm512_sub_epi32(q, _mm512_slli_epi32(qh, 16));
    return static_cast<std::uint64_t>(lanes_total(low)) + (static_cast<std::uint64_t>(lanes_total(qh)) << 16);
  };
  while (n - b >= 32) {
    const long steps = std::min(kBlock, (n - b) / 32);
    if (square_steps + steps > kSquareSteps) {
      dd += fold_squares(q, qh);
      q = qh = zero, square_steps = 0;
    }
    square_steps += steps;
    __m512i p0 = zero, p1 = zero, q0 = zero, q1 = zero, r0 = zero, r1 = zero;
    const std::uint16_t* at = p + b;
    for (long k = 0; k < steps; ++k, at += 32) {
      const __m512i v = _mm512_loadu_si512(at);
      lo = _mm512_min_epu16(lo, v);
      hi = _mm512_max_epu16(hi, v);
      const __m512i d = _mm512_xor_si512(v, bias);
      const __m512i sq = _mm512_madd_epi16(d, d);
      q = _mm512_add_epi32(q, sq);
      qh = _mm512_add_epi32(qh, _mm512_srli_epi32(sq, 16));
      p0 = _mm512_add_epi32(p0, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(v)));
      p1 = _mm512_add_epi32(p1, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(v, 1)));
      q0 = _mm512_add_epi32(q0, p0), q1 = _mm512_add_epi32(q1, p1);
      r0 = _mm512_add_epi32(r0, q0), r1 = _mm512_add_epi32(r1, q1);
    }
    fold_vector512(p0, p1, q0, q1, r0, r1, steps, b, &m);
    b += 32 * steps;
  }
  *o = LineSums{};
  const auto sum = static_cast<std::uint64_t>(m.m0);
  o->sum = sum, o->m1 = m.m1, o->m2 = m.m2;
  o->sumsq = dd + fold_squares(q, qh) + 65536 * sum - (static_cast<std::uint64_t>(b) << 30);
  if (b > 0) {
    o->min = _mm512_reduce_min_epu32(
        _mm512_min_epu32(_mm512_and_si512(lo, _mm512_set1_epi32(0xffff)), _mm512_srli_epi32(lo, 16)));
    o->max = _mm512_reduce_max_epu32(
        _mm512_max_epu32(_mm512_and_si512(hi, _mm512_set1_epi32(0xffff)), _mm512_srli_epi32(hi, 16)));
  }
  line_tail(p, b, n, o);
  if (o->max >= saturation) o->saturated = count_saturated(p, n, saturation);
}

// The first index of `value` in p[0..n), 64 pixels at a time; n when absent.
QCAM_AVX512 long first_index_avx512(const std::uint16_t* p, long n, std::uint16_t value) {
  const __m512i want = _mm512_set1_epi16(static_cast<short>(value));
  long j = 0;
  for (; j + 64 <= n; j += 64) {
    // Through 32-bit numbers: some builds widen a mask register to 64 bits
    // with only its low half stored.
    const std::uint32_t lo = _cvtmask32_u32(_mm512_cmpeq_epi16_mask(_mm512_loadu_si512(p + j), want));
    const std::uint32_t hi = _cvtmask32_u32(_mm512_cmpeq_epi16_mask(_mm512_loadu_si512(p + j + 32), want));
    if (const std::uint64_t mask = std::uint64_t{hi} << 32 | lo) return j + __builtin_ctzll(mask);
  }
  return j + (std::find(p + j, p + n, value) - (p + j));
}

QCAM_AVX512 void scan_line_avx512(const std::uint16_t* line, const long* bounds, int segments, std::uint16_t saturation,
                                  LineSums* out) {
  for (int k = 0; k < segments; ++k)
    line_segment_avx512(line + bounds[k], bounds[k + 1] - bounds[k], saturation, out + k);
}

#pragma GCC diagnostic pop

// The first index of `value` in p[0..n), 16 pixels at a time; n when absent.
QCAM_AVX2 long first_index_avx2(const std::uint16_t* p, long n, std::uint16_t value) {
  const __m256i want = _mm256_set1_epi16(static_cast<short>(value));
  long j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m256i eq = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j)), want);
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(eq));
    if (mask) return j + __builtin_ctz(mask) / 2;
  }
  return j + (std::find(p + j, p + n, value) - (p + j));
}

#endif

using ScanRows = void (*)(const std::uint16_t*, long, long, const long*, int, std::uint16_t, std::uint32_t*,
                          std::uint64_t*, SegmentSums*);

using ScanLine = void (*)(const std::uint16_t*, const long*, int, std::uint16_t, LineSums*);
using Moments16 = Moments (*)(const std::uint16_t*, long);
using FirstIndex = long (*)(const std::uint16_t*, long, std::uint16_t);

long first_index_plain(const std::uint16_t* p, long n, std::uint16_t value) { return std::find(p, p + n, value) - p; }

// The widest loops the processor runs, chosen once.
struct Loops {
  ScanRows scan = scan_rows_plain;
  ScanLine line = scan_line_plain;
  Moments16 moments16 = moments_blocks<std::uint16_t>;
  FirstIndex first_index = first_index_plain;
  Loops() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
      scan = scan_rows_avx2, line = scan_line_avx2, moments16 = moments16_avx2, first_index = first_index_avx2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
      line = scan_line_avx512, first_index = first_index_avx512;
#endif
  }
};
const Loops& loops() {
  static const Loops l;
  return l;
}

}  // namespace

void scan_rows(const std::uint16_t* base, long stride, long rows, const long* bounds, int segments,
               std::uint16_t saturation, std::uint32_t* cols, std::uint64_t* row_sums, SegmentSums* out) {
  loops().scan(base, stride, rows, bounds, segments, saturation, cols, row_sums, out);
}

void scan_rows_portable(const std::uint16_t* base, long stride, long rows, const long* bounds, int segments,
                        std::uint16_t saturation, std::uint32_t* cols, std::uint64_t* row_sums, SegmentSums* out) {
  scan_rows_plain(base, stride, rows, bounds, segments, saturation, cols, row_sums, out);
}

void scan_line(const std::uint16_t* line, const long* bounds, int segments, std::uint16_t saturation, LineSums* out) {
  loops().line(line, bounds, segments, saturation, out);
}

bool scan_line_with(LineLoop loop, const std::uint16_t* line, const long* bounds, int segments,
                    std::uint16_t saturation, LineSums* out) {
  ScanLine f = loop == LineLoop::portable ? scan_line_plain : nullptr;
#if defined(__x86_64__)
  if (loop == LineLoop::avx2 && __builtin_cpu_supports("avx2")) f = scan_line_avx2;
  if (loop == LineLoop::avx512 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    f = scan_line_avx512;
#endif
  if (f) f(line, bounds, segments, saturation, out);
  return f != nullptr;
}

Moments moments_of(const std::uint16_t* c, long n) { return loops().moments16(c, n); }
long first_index_of(const std::uint16_t* p, long n, std::uint16_t value) { return loops().first_index(p, n, value); }
Moments moments_of(const std::uint32_t* c, long n) { return moments_blocks(c, n); }

}  // namespace varox::detail
