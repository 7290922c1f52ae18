// Image formation: a separable test scene (a plaid of stripes plus a bright
// spot that circles the sensor every 8 s of clock time), integrated exactly
// over every binned pixel or track with prefix sums, then dark current, EM and
// pre-amp gain, shot and read noise from a per-pixel hash, and
// saturation at the bit depth. The cost is a few operations per output pixel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "sim.h"

namespace qcamsim::detail {
namespace {

// Sums of f over each range, through a prefix sum over [0, n).
template <typename F>
void range_sums(int n, const std::vector<std::pair<int, int>>& ranges, F f,
                std::vector<double>& prefix, std::vector<double>& out) {
  prefix.assign(static_cast<std::size_t>(n) + 1, 0.0);
  for (int i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + f(i);
  out.resize(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k)
    out[k] = prefix[ranges[k].second] - prefix[ranges[k].first];
}

// Integrals of the scene's column and row profiles over each binned column
// and row: stripes (a, b), the spot (g) and the flat field (n, the pixel count).
struct SceneSums {
  std::vector<double> col_a, col_g, col_n, row_b, row_g, row_n;
};

SceneSums scene_sums(const FrameParams& p, std::int64_t time_us) {
  const double W = p.width, H = p.height;
  const double px = std::max(8.0, W / 8.0), py = std::max(8.0, H / 8.0);
  const double two_pi = 2 * std::numbers::pi;
  const double t = p.motion ? static_cast<double>(time_us) * 1e-6 : 0.0;
  const double phase = std::fmod(t, 8.0) / 8.0 * two_pi;
  const double cx = W * (0.5 + 0.35 * std::cos(phase));
  const double cy = H * (0.5 + 0.35 * std::sin(phase));
  const double sx = std::max(2.0, W / 20.0), sy = std::max(2.0, H / 20.0);

  SceneSums s;
  std::vector<double> prefix;
  range_sums(p.width, p.cols, [&](int x) { return 0.5 + 0.5 * std::cos(two_pi * (x + 0.5) / px); },
             prefix, s.col_a);
  range_sums(p.width, p.cols,
             [&](int x) {
               double d = x + 0.5 - cx;
               return std::exp(-d * d / (2 * sx * sx));
             },
             prefix, s.col_g);
  range_sums(p.width, p.cols, [](int) { return 1.0; }, prefix, s.col_n);
  range_sums(p.height, p.rows, [&](int y) { return 0.5 + 0.5 * std::cos(two_pi * (y + 0.5) / py); },
             prefix, s.row_b);
  range_sums(p.height, p.rows,
             [&](int y) {
               double d = y + 0.5 - cy;
               return std::exp(-d * d / (2 * sy * sy));
             },
             prefix, s.row_g);
  range_sums(p.height, p.rows, [](int) { return 1.0; }, prefix, s.row_n);
  return s;
}

// What the exposure makes of the scene: electrons per unit of the scene,
// the gain chain, the noise variances and the saturation level.
struct Signal {
  float sig, dark, base, gain, shot_var, read_var, adu, top;
};

Signal signal_terms(const FrameParams& p) {
  const double nacc = p.accumulations;
  const double expo = p.exposure_s * nacc;
  return Signal{
      static_cast<float>(p.flux_scale * expo),
      static_cast<float>(p.dark_e_s * expo),
      static_cast<float>(nacc * p.baseline_adu),
      static_cast<float>(p.em_gain * p.adu_per_e),  // ADU per sensor electron
      static_cast<float>(p.em_gain * p.em_gain * p.excess_noise * p.excess_noise),
      static_cast<float>(nacc * p.read_noise_e * p.read_noise_e),
      static_cast<float>(p.adu_per_e),
      static_cast<float>(std::ldexp(1.0, p.bit_depth) - 1.0),
  };
}

// Counter-based hash of a pixel's index; the sum of its four bytes is close
// to normal (mean 510, sd 147.8) and needs no table, so the loop vectorises.
inline float normal_deviate(std::uint32_t seed, std::size_t index) {
  std::uint32_t x = (seed + static_cast<std::uint32_t>(index)) * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return (static_cast<float>(static_cast<int>((x & 0xFF) + ((x >> 8) & 0xFF) + ((x >> 16) & 0xFF) + (x >> 24))) -
          510.0f) *
         (1.0f / 147.8f);
}

// One row's pixels from their mean electrons: gain, noise, saturation.
void expose_row(const Signal& s, const float* mean, std::size_t m, bool noise, std::uint32_t seed,
                std::size_t first, std::uint16_t* o) {
  if (noise) {
    for (std::size_t j = 0; j < m; ++j) {
      const float e = mean[j];
      float v = s.base + e * s.gain + std::sqrt(e * s.shot_var + s.read_var) * s.adu * normal_deviate(seed, first + j);
      v = std::min(std::max(v, 0.0f), s.top);
      o[j] = static_cast<std::uint16_t>(static_cast<int>(v + 0.5f));
    }
  } else {
    for (std::size_t j = 0; j < m; ++j) {
      float v = std::min(std::max(s.base + mean[j] * s.gain, 0.0f), s.top);
      o[j] = static_cast<std::uint16_t>(static_cast<int>(v + 0.5f));
    }
  }
}

}  // namespace

void render(const FrameParams& p, std::uint32_t number, std::int64_t time_us, std::uint16_t* out,
            std::size_t count) {
  const std::size_t w = p.cols.size();
  const std::size_t h = p.rows.size();
  const std::size_t n = std::min(count, w * h);
  const SceneSums scene = scene_sums(p, time_us);
  const Signal s = signal_terms(p);
  const std::uint32_t seed = p.seed ^ (number * 0x9E3779B9u);

  // Per column terms as floats, so the row loop is plain arithmetic.
  std::vector<float> fa(w), fg(w), fn(w), mean(w);
  for (std::size_t j = 0; j < w; ++j) {
    fa[j] = static_cast<float>(scene.col_a[j]);
    fg[j] = static_cast<float>(scene.col_g[j]);
    fn[j] = static_cast<float>(scene.col_n[j]);
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < h && k < n; ++i) {
    const float rb = static_cast<float>(0.3 * scene.row_b[i]), rg = static_cast<float>(0.6 * scene.row_g[i]);
    const float rn = static_cast<float>(scene.row_n[i]);
    const float flat = s.sig * 0.1f * rn + s.dark * rn;
    const float srb = s.sig * rb, srg = s.sig * rg;
    const std::size_t m = std::min(w, n - k);
    for (std::size_t j = 0; j < m; ++j) mean[j] = flat * fn[j] + srb * fa[j] + srg * fg[j];
    expose_row(s, mean.data(), m, p.noise, seed, k, out + k);
    k += m;
  }
  if (count > n) std::memset(out + n, 0, (count - n) * sizeof(std::uint16_t));
  if (p.numbering && n >= 3) stamp_frame_number(out, number);
}

void stamp_frame_number(std::uint16_t* out, std::uint32_t number) {
  out[0] = static_cast<std::uint16_t>(number & 0xFFFF);
  out[1] = static_cast<std::uint16_t>(number >> 16);
  out[2] = static_cast<std::uint16_t>(0xA5A5 ^ out[0] ^ out[1]);
}

}  // namespace qcamsim::detail
