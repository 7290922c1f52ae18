// The corrected pixels, in loops the compiler turns into vector code (this
// file is built with the options that allow it, see CMakeLists.txt; each
// pixel's arithmetic stays that of the scalar code, so the results are the same).
#include <cstdint>

#include "correction.h"

namespace varox::detail {

namespace {

// Clipped to [0, 65535] (a NaN to 0), then rounded to the nearest, ties to
// even: adding and taking away 2^23 leaves no fraction in a float of that
// range. Comparisons, not std::min/max: they become vector min and max.
inline std::uint16_t clip_round(float v) {
  constexpr float kShift = 8388608.0f;
  v = v > 0.0f ? v : 0.0f;
  v = v < 65535.0f ? v : 65535.0f;
  return static_cast<std::uint16_t>(static_cast<int>((v + kShift) - kShift));
}

template <bool Dark, bool Gain>
void correct_loop(const std::uint16_t* __restrict raw, std::size_t n, const float* __restrict dark,
                  const float* __restrict gain, std::uint16_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) {
    float v = static_cast<float>(raw[i]);
    if constexpr (Dark) v -= dark[i];
    if constexpr (Gain) v *= gain[i];
    out[i] = clip_round(v);
  }
}

}  // namespace

void correct_pixels(const std::uint16_t* raw, std::size_t n, const float* dark, const float* gain, std::uint16_t* out) {
  if (dark && gain)
    correct_loop<true, true>(raw, n, dark, gain, out);
  else if (dark)
    correct_loop<true, false>(raw, n, dark, gain, out);
  else if (gain)
    correct_loop<false, true>(raw, n, dark, gain, out);
  else
    correct_loop<false, false>(raw, n, dark, gain, out);
}

}  // namespace varox::detail
