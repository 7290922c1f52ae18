// Frame path of the host: frames handed to the file service at camera rates,
// each figure beside its limit measured in the same run. Prints a table.
//
//   frame_path [frames_per_row] [directory]
//
// Rows: written/acquired at each camera rate and at ten times it (with the
// default pool), the writer's sustained MB/s against `dd ... conv=fdatasync`
// into the same directory, the CPU share per 100 MB/s, and the time the
// hand-over costs the acquisition thread per frame; then a row per file
// format: sustained MB/s against the same dd figure, frames lost at
// 1024x1024 26 fps, and the size on disk against the raw pixels.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_camera.h"
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace {

// A camera location with nothing behind it (the tests' fake camera): the
// bench hands its frames over.
using BenchCamera = fake::FakeCamera;

struct Row {
  const char* name;
  int width, height;
  double fps;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct RunResult {
  double written_ratio = 0, dropped = 0, mbps = 0, cpu_per_100mbps = 0;
  std::vector<double> handover_us;
};

// Hands `n` frames over at `fps` (0: as fast as possible) and waits until the
// writer is done.
void fill_camera_like(std::uint16_t* px, std::size_t n);

RunResult run(BenchCamera& cam, const Row& r, double fps, int n) {
  RunResult res;
  const int w0 = cam.frames_written_.value(), d0 = cam.frames_dropped_.value();
  const std::size_t px = static_cast<std::size_t>(r.width) * r.height;
  cam.camera_create_all_buffers(r.width, r.height, 2);
  fill_camera_like(cam.image_buf, px);
  cam.frame_counter_.set_value(0);  // a new run
  const double c0 = cpu_seconds();
  const std::int64_t t0 = varox::clock::steady_us();
  res.handover_us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (fps > 0) {
      const std::int64_t due = t0 + static_cast<std::int64_t>(i * 1e6 / fps);
      const std::int64_t now = varox::clock::steady_us();
      if (due > now) varox::clock::sleep_us(due - now);
    }
    cam.frame_counter_.set_value(i + 1);
    const std::int64_t h0 = varox::clock::steady_us();
    cam.camera_write_image_to_file(r.width, r.height, 2, cam.image_buf, nullptr);
    res.handover_us.push_back(static_cast<double>(varox::clock::steady_us() - h0));
  }
  cam.wait_files_written(3600 * 1000);
  const double secs = static_cast<double>(varox::clock::steady_us() - t0) / 1e6;
  const double cpu = cpu_seconds() - c0;
  const int written = cam.frames_written_.value() - w0;
  res.written_ratio = static_cast<double>(written) / n;
  res.dropped = cam.frames_dropped_.value() - d0;
  res.mbps = static_cast<double>(written) * static_cast<double>(px) * 2 / 1e6 / secs;
  res.cpu_per_100mbps = res.mbps > 0 ? (cpu / secs) / (res.mbps / 100.0) : 0;
  return res;
}

// Pixels like a camera's dark frame with a signal: a level with read and
// shot noise over a smooth pattern (what the compression works on).
void fill_camera_like(std::uint16_t* px, std::size_t n) {
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int noise = static_cast<int>((seed >> 24) % 17) - 8;
    px[i] = static_cast<std::uint16_t>(500 + static_cast<int>((i % 1024) / 8) + noise);
  }
}

std::uintmax_t bytes_below(const std::string& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

// One row per file format: sustained speed, losses at the camera rate, size.
void format_rows(BenchCamera& cam, const Row& r, int n, const std::string& dir, double dd) {
  std::printf("\n%-14s %12s %9s %14s %12s %12s\n", "format", "MB/s", "vs dd", "lost @26 fps", "disk/raw", "MB/s @26 fps");
  for (const char* format : {"tiff", "hdf5", "hdf5-deflate", "fits", "fits-cube"}) {
    cam.file_format_.set_value(format);
    RunResult burst = run(cam, r, 0, std::min(n, 1000));
    const double raw = burst.written_ratio * std::min(n, 1000) * r.width * r.height * 2;  // of the frames written
    const double disk = static_cast<double>(bytes_below(dir + "/BENCH"));
    std::filesystem::remove_all(dir + "/BENCH");
    RunResult paced = run(cam, r, r.fps, std::min(n, 520));
    std::filesystem::remove_all(dir + "/BENCH");
    std::printf("%-14s %12.1f %9.2f %14.0f %12.3f %12.1f\n", format, burst.mbps, dd > 0 ? burst.mbps / dd : 0.0,
                paced.dropped, raw > 0 ? disk / raw : 0.0, paced.mbps);
  }
}

// Sequential write bandwidth of `dir` in MB/s, as dd reports it.
double dd_mbps(const std::string& dir) {
  const std::string file = dir + "/dd.bench";
  const std::string cmd = "dd if=/dev/zero of='" + file + "' bs=1M count=512 conv=fdatasync 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double bytes = 0, secs = 0;
  while (std::fgets(line, sizeof line, p)) {
    // "536870912 bytes (537 MB, 512 MiB) copied, 0.51 s, 1.0 GB/s"
    long long b = 0;
    const char* copied = std::strstr(line, "copied, ");
    if (copied && std::sscanf(line, "%lld", &b) == 1 && std::sscanf(copied + 8, "%lf", &secs) == 1)
      bytes = static_cast<double>(b);
  }
  pclose(p);
  std::filesystem::remove(file);
  return secs > 0 ? bytes / 1e6 / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/frame_path_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  varox::LineCapture quiet;  // the location's lines are not the table
  varox::Server::instance().set_data_dir(dir);
  BenchCamera cam("BENCH", 1024, 1024);
  const Row rows[] = {{"512x512 56 fps", 512, 512, 56},
                      {"1024x1024 26 fps", 1024, 1024, 26},
                      {"128x128 crop 700 fps", 128, 128, 700},
                      {"FVB 1024 1830/s", 1024, 1, 1830}};
  std::printf("%d frames a row into %s, pool %d frames\n\n", n, dir.c_str(), cam.frame_pool_.value());
  std::printf("%-24s %6s %12s %9s %10s %12s %12s %14s\n", "row", "rate", "written/acq", "dropped", "MB/s",
              "handover p50", "handover p99", "p50/period");
  for (const Row& r : rows) {
    for (double k : {1.0, 10.0}) {
      RunResult res = run(cam, r, r.fps * k, n);
      // The hand-over is what SAVE.IMAGE 1 adds to the acquisition thread's time per frame.
      const double p50 = percentile(res.handover_us, 0.5);
      std::printf("%-24s %5.0fx %12.4f %9.0f %10.1f %10.1f us %10.1f us %13.2f%%\n", r.name, k, res.written_ratio,
                  res.dropped, res.mbps, p50, percentile(res.handover_us, 0.99), 100.0 * p50 * r.fps * k / 1e6);
      std::filesystem::remove_all(dir + "/BENCH");
    }
  }
  // Sustained writer speed: 1024x1024 frames as fast as the writer takes them.
  cam.frame_pool_.set_value(256);
  RunResult burst = run(cam, rows[1], 0, std::min(n, 2000));
  std::filesystem::remove_all(dir + "/BENCH");
  const double dd = dd_mbps(dir);
  std::printf("\nwriter sustained %.1f MB/s, dd conv=fdatasync %.1f MB/s, ratio %.2f (target >= 0.7; the writer\n"
              "does not fdatasync each file, dd does)\n",
              burst.mbps, dd, dd > 0 ? burst.mbps / dd : 0.0);
  std::printf("CPU %.2f of a core per 100 MB/s of frames (%.0f frames dropped in the burst)\n", burst.cpu_per_100mbps,
              burst.dropped);
  format_rows(cam, rows[1], n, dir, dd);
  std::filesystem::remove_all(dir);
  return 0;
}
