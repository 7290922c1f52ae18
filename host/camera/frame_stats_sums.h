// The integer sums of a statistics pass and the loops that make them: rows
// cut into segments (one per stretch covered by the same regions), each
// segment's sum, sum of squares, minimum and maximum, and the moments of a
// run of values about its first index. All sums are exact.
#pragma once

#include <cstdint>

namespace varox::detail {

using i128 = __int128;

// The sums of one segment over the rows of a scan.
struct SegmentSums {
  std::uint64_t sum = 0, sumsq = 0;
  std::uint64_t saturated = 0;  // counted only where the maximum reaches the level
  std::uint16_t min = 65535, max = 0;
  // The first maximum in the rows (row, then column), once looked for.
  int max_at_row = -1;
  long max_at_col = -1;
};

// Scans `rows` rows of `stride` pixels from `base`, each cut into the
// segments [bounds[k], bounds[k + 1]) of its pixels (k < segments):
// row_sums[r * segments + k] gets the sum of row r's segment k, out[k] the
// sums of segment k over all the rows. With `cols`, every pixel's value is
// added to cols[x] (x its index in the row).
void scan_rows(const std::uint16_t* base, long stride, long rows, const long* bounds, int segments,
               std::uint16_t saturation, std::uint32_t* cols, std::uint64_t* row_sums, SegmentSums* out);

// The same loops without processor-specific instructions (what scan_rows
// runs where the processor has no wider ones; tests compare the two).
void scan_rows_portable(const std::uint16_t* base, long stride, long rows, const long* bounds, int segments,
                        std::uint16_t saturation, std::uint32_t* cols, std::uint64_t* row_sums, SegmentSums* out);

// Sums of c[t], t * c[t] and t * t * c[t] over t < n.
struct Moments {
  i128 m0 = 0, m1 = 0, m2 = 0;
};
// The sums of one region (or of the whole frame) over a pass: the binned
// pixels it covers [x_first, x_last] x [y_first, y_last], its sums (rows and
// columns counted from its first), and the segments it spans in the band
// being scanned.
struct SlotSums {
  long x_first = 0, x_last = -1, y_first = 0, y_last = -1;
  std::uint64_t sum = 0, sumsq = 0, saturated = 0;
  i128 y1 = 0, y2 = 0, x1 = 0, x2 = 0;  // row and column moments
  std::uint16_t min = 65535, max = 0;
  long max_row = 0, max_col = 0;
  int seg_first = 0, seg_last = -1;
  bool covers(long y) const { return y >= y_first && y <= y_last; }
};

// The sums of one segment of a one-line frame: its values' sums as above
// and their moments about its first pixel (m0 is the sum).
struct LineSums {
  std::uint64_t sum = 0, sumsq = 0, saturated = 0;
  std::uint16_t min = 65535, max = 0;
  i128 m1 = 0, m2 = 0;
  long max_at = -1;  // the first maximum's index, once looked for
};

// The segments [bounds[k], bounds[k + 1]) of one line (k < segments), each
// in one pass over its pixels, with the widest loops the processor runs.
void scan_line(const std::uint16_t* line, const long* bounds, int segments, std::uint16_t saturation, LineSums* out);
// The same with the given loops (tests compare them); false when the
// processor has not the instructions they need.
enum class LineLoop { portable, avx2, avx512 };
bool scan_line_with(LineLoop loop, const std::uint16_t* line, const long* bounds, int segments,
                    std::uint16_t saturation, LineSums* out);

Moments moments_of(const std::uint16_t* c, long n);
// The first index of `value` in p[0..n); n when it is not there.
long first_index_of(const std::uint16_t* p, long n, std::uint16_t value);
Moments moments_of(const std::uint32_t* c, long n);

}  // namespace varox::detail
