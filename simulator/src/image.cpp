// Image formation: a separable test scene (a plaid of stripes plus a bright
// spot that circles the sensor every 8 s of clock time), integrated exactly
// over every binned pixel or track with prefix sums, then dark current, EM and
// pre-amp gain, shot and read noise from a precomputed normal table, and
// saturation at the bit depth. The cost is a few operations per output pixel.
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "sim.h"

namespace qcamsim::detail {
namespace {

constexpr std::size_t kNoiseSize = 1 << 16;

const float* noise_table() {
  static const std::array<float, kNoiseSize>* table = [] {
    auto* t = new std::array<float, kNoiseSize>;
    std::uint64_t x = 0x243F6A8885A308D3ull;
    auto next = [&x] {  // splitmix64
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      return z ^ (z >> 31);
    };
    for (std::size_t i = 0; i < kNoiseSize; i += 2) {
      double u1 = (static_cast<double>(next() >> 11) + 1.0) / 9007199254740993.0;
      double u2 = static_cast<double>(next() >> 11) / 9007199254740992.0;
      double r = std::sqrt(-2.0 * std::log(u1));
      (*t)[i] = static_cast<float>(r * std::cos(2 * std::numbers::pi * u2));
      (*t)[i + 1] = static_cast<float>(r * std::sin(2 * std::numbers::pi * u2));
    }
    return t;
  }();
  return table->data();
}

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

}  // namespace

void render(const FrameParams& p, std::uint32_t number, std::int64_t time_us, std::uint16_t* out,
            std::size_t count) {
  const std::size_t w = p.cols.size();
  const std::size_t h = p.rows.size();
  const std::size_t n = std::min(count, w * h);

  const double W = p.width, H = p.height;
  const double px = std::max(8.0, W / 8.0), py = std::max(8.0, H / 8.0);
  const double two_pi = 2 * std::numbers::pi;
  const double t = p.motion ? static_cast<double>(time_us) * 1e-6 : 0.0;
  const double phase = std::fmod(t, 8.0) / 8.0 * two_pi;
  const double cx = W * (0.5 + 0.35 * std::cos(phase));
  const double cy = H * (0.5 + 0.35 * std::sin(phase));
  const double sx = std::max(2.0, W / 20.0), sy = std::max(2.0, H / 20.0);

  std::vector<double> prefix, col_a, col_g, col_n, row_b, row_g, row_n;
  range_sums(p.width, p.cols, [&](int x) { return 0.5 + 0.5 * std::cos(two_pi * (x + 0.5) / px); },
             prefix, col_a);
  range_sums(p.width, p.cols,
             [&](int x) {
               double d = x + 0.5 - cx;
               return std::exp(-d * d / (2 * sx * sx));
             },
             prefix, col_g);
  range_sums(p.width, p.cols, [](int) { return 1.0; }, prefix, col_n);
  range_sums(p.height, p.rows, [&](int y) { return 0.5 + 0.5 * std::cos(two_pi * (y + 0.5) / py); },
             prefix, row_b);
  range_sums(p.height, p.rows,
             [&](int y) {
               double d = y + 0.5 - cy;
               return std::exp(-d * d / (2 * sy * sy));
             },
             prefix, row_g);
  range_sums(p.height, p.rows, [](int) { return 1.0; }, prefix, row_n);

  const double nacc = p.accumulations;
  const double expo = p.exposure_s * nacc;
  const double sig = p.flux_scale * expo;
  const double dark = p.dark_e_s * expo;
  const double base = nacc * p.baseline_adu;
  const double gain = p.em_gain * p.adu_per_e;  // ADU per sensor electron
  const double shot_var = p.em_gain * p.em_gain * p.excess_noise * p.excess_noise;
  const double read_var = nacc * p.read_noise_e * p.read_noise_e;
  const double top = std::ldexp(1.0, p.bit_depth) - 1.0;
  const float* g = noise_table();
  std::uint32_t rng = (p.seed ^ (number * 0x9E3779B9u)) | 1u;

  std::size_t k = 0;
  for (std::size_t i = 0; i < h && k < n; ++i) {
    const double rb = 0.3 * row_b[i], rg = 0.6 * row_g[i], rn = row_n[i];
    for (std::size_t j = 0; j < w && k < n; ++j, ++k) {
      const double area = col_n[j] * rn;
      const double e = sig * (0.1 * area + rb * col_a[j] + rg * col_g[j]) + dark * area;
      double v = base + e * gain;
      if (p.noise) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        v += std::sqrt(e * shot_var + read_var) * p.adu_per_e * g[rng >> 16];
      }
      v = std::round(v);
      out[k] = static_cast<std::uint16_t>(v <= 0 ? 0.0 : (v >= top ? top : v));
    }
  }
  if (count > n) std::memset(out + n, 0, (count - n) * sizeof(std::uint16_t));
  if (p.numbering && n >= 3) {
    out[0] = static_cast<std::uint16_t>(number & 0xFFFF);
    out[1] = static_cast<std::uint16_t>(number >> 16);
    out[2] = static_cast<std::uint16_t>(0xA5A5 ^ out[0] ^ out[1]);
  }
}

}  // namespace qcamsim::detail
