// The software correction's cost per frame (less the dark, times the flat's
// gain, clipped) at 512², 1024² and 2048², beside one copy of the frame's
// bytes in the same run. Frames cycle through more memory than the caches
// hold, as the camera's frames do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "correction.h"

namespace {

constexpr std::size_t kMemory = std::size_t{128} << 20;  // raw frames cycled through

struct Frames {
  explicit Frames(std::size_t n) : pixels(n), count(std::max<std::size_t>(2, kMemory / (n * 2))) {
    raw.resize(count * n);
    for (std::size_t i = 0; i < raw.size(); ++i)
      raw[i] = static_cast<std::uint16_t>(100 + (i * 2654435761u >> 20) % 3000);
    dark.assign(n, 98.5f);
    gain.resize(n);
    for (std::size_t i = 0; i < n; ++i) gain[i] = 0.9f + static_cast<float>(i % 97) / 485.0f;
    out.resize(n);
  }
  const std::uint16_t* frame(std::size_t k) const { return raw.data() + (k % count) * pixels; }
  std::size_t pixels, count;
  std::vector<std::uint16_t> raw, out;
  std::vector<float> dark, gain;
};

void BM_Correct(benchmark::State& state) {
  const std::size_t side = static_cast<std::size_t>(state.range(0));
  Frames f(side * side);
  std::size_t k = 0;
  for (auto _ : state) {
    varox::detail::correct_pixels(f.frame(k++), f.pixels, f.dark.data(), f.gain.data(), f.out.data());
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.pixels * 2));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Copy(benchmark::State& state) {
  const std::size_t side = static_cast<std::size_t>(state.range(0));
  Frames f(side * side);
  std::size_t k = 0;
  for (auto _ : state) {
    std::memcpy(f.out.data(), f.frame(k++), f.pixels * 2);
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.pixels * 2));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Correct)->Arg(512)->Arg(1024)->Arg(2048)->UseRealTime();
BENCHMARK(BM_Copy)->Arg(512)->Arg(1024)->Arg(2048)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
