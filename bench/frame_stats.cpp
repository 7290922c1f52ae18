// Statistics of 8 regions and the whole frame on one thread, frames per
// second, beside one cold read of the frame's bytes in the same run (target:
// at least 0.5 of it). Frames cycle through 256 MiB, more than the caches
// hold, so each frame comes from memory as a camera's would. Then the
// camera's rate with the statistics on against off (target: the same).
//
//   frame_stats_bench [seconds_per_row] [stats|camera|all]
//   FRAME_STATS_BENCH_CPU=N: the core the statistics rows run on (default:
//   the highest one allowed); the camera rows want two cores or more.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/one_core.h"
#include "frame_stats.h"
#include "frame_stats_camera.h"
#include "varox/clock.h"
#include "varox/frame.h"

namespace {

namespace vd = varox::detail;

struct Row {
  const char* name;
  int width, height;
};
constexpr Row kRows[] = {
    {"512x512", 512, 512}, {"1024x1024", 1024, 1024}, {"2048x2048", 2048, 2048}, {"FVB 2048x1", 2048, 1}};

constexpr std::size_t kPoolBytes = std::size_t{256} << 20;

// Eight regions of a sixteenth of the frame each, spread over it.
std::vector<vd::StatsRegion> regions_for(int w, int h) {
  std::vector<vd::StatsRegion> r;
  for (int k = 0; k < 8; ++k) {
    const int x0 = 1 + (k % 4) * (w / 4), y0 = 1 + (k / 4) * (h / 2);
    r.push_back({"r" + std::to_string(k + 1), x0, y0, x0 + w / 4 - 1, y0 + std::max(1, h / 4) - 1});
  }
  return r;
}

__attribute__((noinline)) std::uint64_t cold_read(const std::uint64_t* p, std::size_t words) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < words; ++i) s += p[i];
  return s;
}

// Frames per second of `work` over the pool's frames, for about `seconds`.
template <class F>
double rate(std::size_t frames, double seconds, F&& work) {
  const std::int64_t t0 = varox::clock::steady_us();
  std::size_t n = 0;
  for (;;) {
    work(n % frames);
    ++n;
    if ((n & 63) == 0 || n == frames) {
      const double dt = static_cast<double>(varox::clock::steady_us() - t0) / varox::clock::scale() / 1e6;
      if (dt >= seconds && n >= frames) return n / dt;
    }
  }
}

volatile std::uint64_t sink = 0;

void stats_rows(double seconds) {
  bench::PinnedToCore pinned(bench::measuring_cpu("FRAME_STATS_BENCH_CPU"));
  std::printf("%-12s %7s %14s %14s %7s %7s\n", "frame", "frames", "stats fps", "cold read fps", "ratio", "target");
  for (const Row& row : kRows) {
    const std::size_t px = static_cast<std::size_t>(row.width) * row.height;
    const std::size_t frames = std::max<std::size_t>(2, kPoolBytes / (px * 2));
    std::vector<std::uint16_t> pool(frames * px);
    for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 20);
    varox::FrameMeta meta;
    meta.x_start = meta.y_start = 1;
    meta.bit_depth = 16;
    const vd::FrameGeometry g = vd::geometry_of(meta, row.width, row.height);
    const std::vector<vd::StatsRegion> regions = regions_for(row.width, row.height);
    vd::StatsComputer computer;
    std::vector<vd::RegionStats> stats;
    const double read_fps = rate(frames, seconds, [&](std::size_t f) {
      sink = sink + cold_read(reinterpret_cast<const std::uint64_t*>(pool.data() + f * px), px / 4);
    });
    const double stats_fps = rate(frames, seconds, [&](std::size_t f) {
      computer.compute(pool.data() + f * px, g, regions, &stats);
      for (const vd::RegionStats& s : stats) sink = sink + s.sum;
    });
    std::printf("%-12s %7zu %14.0f %14.0f %7.2f %7s\n", row.name, frames, stats_fps, read_fps, stats_fps / read_fps,
                stats_fps >= 0.5 * read_fps ? ">=0.5 ok" : ">=0.5 NO");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const char* which = argc > 2 ? argv[2] : "all";
  if (!std::strcmp(which, "stats") || !std::strcmp(which, "all")) stats_rows(seconds);
  if (!std::strcmp(which, "camera") || !std::strcmp(which, "all")) camera_rate_rows(3 * seconds);
  return sink == 42 ? 1 : 0;
}
