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

#define QCAM_CORRECT_LOOP(name, attributes)                                                              \
  template <bool Dark, bool Gain>                                                                        \
  attributes void name(const std::uint16_t* __restrict raw, std::size_t n, const float* __restrict dark, \
                       const float* __restrict gain, std::uint16_t* __restrict out) {                    \
    for (std::size_t i = 0; i < n; ++i) {                                                                \
      float v = static_cast<float>(raw[i]);                                                              \
      if constexpr (Dark) v -= dark[i];                                                                  \
      if constexpr (Gain) v *= gain[i];                                                                  \
      out[i] = clip_round(v);                                                                            \
    }                                                                                                    \
  }

// The same loop for any x86-64 processor, and in 256-bit vectors where the
// processor has them (no fused multiply-add: the products are those of the
// portable loop).
QCAM_CORRECT_LOOP(correct_portable, )
QCAM_CORRECT_LOOP(correct_avx2, __attribute__((target("avx2"))))

using Loop = void (*)(const std::uint16_t*, std::size_t, const float*, const float*, std::uint16_t*);

Loop loop_of(CorrectLoop kind, bool dark, bool gain) {
  static const Loop portable[2][2] = {{correct_portable<false, false>, correct_portable<false, true>},
                                      {correct_portable<true, false>, correct_portable<true, true>}};
  static const Loop avx2[2][2] = {{correct_avx2<false, false>, correct_avx2<false, true>},
                                  {correct_avx2<true, false>, correct_avx2<true, true>}};
  return (kind == CorrectLoop::avx2 ? avx2 : portable)[dark][gain];
}

}  // namespace

bool correct_loop_available(CorrectLoop loop) {
  return loop == CorrectLoop::portable || __builtin_cpu_supports("avx2");
}

void correct_pixels_with(CorrectLoop loop, const std::uint16_t* raw, std::size_t n, const float* dark,
                         const float* gain, std::uint16_t* out) {
  if (!correct_loop_available(loop)) loop = CorrectLoop::portable;
  loop_of(loop, dark != nullptr, gain != nullptr)(raw, n, dark, gain, out);
}

void correct_pixels(const std::uint16_t* raw, std::size_t n, const float* dark, const float* gain, std::uint16_t* out) {
  static const CorrectLoop best = correct_loop_available(CorrectLoop::avx2) ? CorrectLoop::avx2 : CorrectLoop::portable;
  loop_of(best, dark != nullptr, gain != nullptr)(raw, n, dark, gain, out);
}

}  // namespace varox::detail
