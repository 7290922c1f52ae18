// Frame path of the host: frames handed to the file service at camera rates,
// each figure beside its limit measured in the same run. Prints a table.
//
//   frame_path [frames_per_row] [directory] [sections]
//
// sections: a comma-separated choice of rows, formats, compression, save,
// stream (default all of them).
//
// rows: a location hands `frames_per_row` frames over at each camera rate and
// at ten times it (with the default pool), the way the plug-in does after a
// readout (the file service, then the output thread); written/acquired, the
// frames dropped, the latency from the hand-over to "written" (the file in
// place) and to "visible to a client" (published as the newest image, where
// the HTTP API and the web page take it), and the time the hand-over costs
// the acquisition thread. Then the writer's sustained MB/s against
// `dd ... conv=fdatasync` into the same directory, the CPU share per 100 MB/s,
// and a row per file format: sustained MB/s against the same dd figure,
// frames lost at 1024x1024 26 fps, and the size on disk against the raw
// pixels.
// compression: raw pixel MB/s in, compression ratio and CPU per 100 MB/s of
// hdf5-blosc with 1, 2 and 4 compression threads beside hdf5 and
// hdf5-deflate, for each camera row (512x512, 1024x1024, 128x128, FVB),
// noisy and flat frames, the median of three rounds; and frames lost at
// 1024x1024 26 fps with one thread.
// save: the plug-in on the simulator (fast frames): the acquisition thread's
// time per frame with SAVE.IMAGE 1 against SAVE.IMAGE 0.
// stream: frames to a consumer process over the ZeroMQ frame stream on
// loopback against the loopback bandwidth of equal messages.
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_camera.h"
#include "measure.h"
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/compression.h"
#include "varox/printing.h"

namespace {

using frame_path::percentile;
using frame_path::remove_tree;
using frame_path::Row;

// A camera location with nothing behind it (the tests' fake camera): the
// bench hands its frames over.
using BenchCamera = fake::FakeCamera;

struct RunResult {
  double written_ratio = 0, dropped = 0, mbps = 0, cpu_per_100mbps = 0;
  double offered_mbps = 0;  // raw pixels handed over, over the time the hand-overs took
  std::vector<double> handover_us, written_us, visible_us;
  bool latency_valid = false;  // written latencies are matched to frames (nothing dropped)
};

// The time each frame of a run was handed over, and the two observers of a
// run: one sees the written-frames counter move (frames are written in
// order), the other is a client waiting for each newly published image.
class Observers {
 public:
  Observers(BenchCamera& cam, int n) : cam_(cam), n_(n), handed_(new std::atomic<std::int64_t>[n]) {
    for (int i = 0; i < n; ++i) handed_[i] = 0;
    w0_ = cam.frames_written_.value();
    writer_ = std::thread([this] { watch_written(); });
    client_ = std::thread([this] { watch_published(); });
  }
  ~Observers() { stop(); }

  void handed(int i) { handed_[i] = varox::clock::steady_us(); }

  void stop() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (client_.joinable()) client_.join();
  }
  std::vector<double> written_us, visible_us;
  double cpu_s = 0;  // what observing cost (not the pipeline's)

 private:
  void watch_written() {
    int seen = 0;
    for (bool last = false; !last;) {
      last = stop_.load();
      const int w = std::min(n_, cam_.frames_written_.value() - w0_);
      const std::int64_t now = varox::clock::steady_us();
      for (; seen < w; ++seen)
        if (const std::int64_t t = handed_[seen].load(); t > 0) written_us.push_back(static_cast<double>(now - t));
      if (!last) varox::clock::sleep_us(50);
    }
    add_cpu();
  }
  void watch_published() {
    std::uint64_t seq = cam_.latest_image_seq();
    while (!stop_) {
      std::shared_ptr<const varox::LatestImage> img;
      if (!cam_.wait_for_newest_after(seq, 100, &img) || !img) continue;
      const std::int64_t now = varox::clock::steady_us();
      seq = img->seq;
      if (img->frame >= 1 && img->frame <= static_cast<std::uint32_t>(n_))
        if (const std::int64_t t = handed_[img->frame - 1].load(); t > 0)
          visible_us.push_back(static_cast<double>(now - t));
    }
    add_cpu();
  }
  void add_cpu() {
    const double c = frame_path::thread_cpu_seconds();
    std::lock_guard<std::mutex> lk(mx_);
    cpu_s += c;
  }

  BenchCamera& cam_;
  const int n_;
  std::unique_ptr<std::atomic<std::int64_t>[]> handed_;
  int w0_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mx_;
  std::thread writer_, client_;
};

// One frame handed over as the plug-in does after a readout: the ready flag
// and event number, the file service, then the output thread when it waits.
std::int64_t hand_over(BenchCamera& cam, const Row& r, int frame, Observers* obs) {
  cam.frame_counter_.set_value(frame);
  cam.camera_reset_ev_param();
  if (obs) obs->handed(frame - 1);
  cam.camera_set_ready_flag();
  cam.camera_set_ev_num(true);
  const std::int64_t h0 = varox::clock::steady_us();
  cam.camera_write_image_to_file(r.width, r.height, 2, cam.image_buf, nullptr);
  const std::int64_t cost = varox::clock::steady_us() - h0;
  std::lock_guard<std::mutex> lk(cam.output_mutex);
  if (cam.output_waiting) {
    const std::size_t bytes = static_cast<std::size_t>(r.width) * r.height * 2;
    std::memcpy(cam.output_buf, cam.image_buf, bytes);
    std::memcpy(cam.image_copy_buf, cam.image_buf, bytes);
    cam.output_width = r.width;
    cam.output_height = r.height;
    cam.output_reserved = 0;
    cam.output_is_spectrum = r.height == 1;
    cam.output_waiting = false;
    cam.output_ready = true;
    cam.output_cond.notify_all();
  }
  return cost;
}

// Pixels like a camera's dark frame with a signal (what compression works on).
void fill_camera_like(std::uint16_t* px, std::size_t n);

using Fill = void (*)(std::uint16_t* px, std::size_t n);

// Hands `n` frames over at `fps` (0: as fast as possible) and waits until the
// writer is done.
RunResult run(BenchCamera& cam, const Row& r, double fps, int n, bool observe = false, Fill fill = fill_camera_like) {
  RunResult res;
  const int w0 = cam.frames_written_.value(), d0 = cam.frames_dropped_.value(), a0 = cam.frames_acquired_.value();
  const std::size_t px = static_cast<std::size_t>(r.width) * r.height;
  cam.camera_create_all_buffers(r.width, r.height, 2);
  fill(cam.image_buf, px);
  cam.frame_counter_.set_value(0);  // a new run
  std::unique_ptr<Observers> obs;
  if (observe) obs = std::make_unique<Observers>(cam, n);
  const double c0 = frame_path::cpu_seconds();
  const std::int64_t t0 = varox::clock::steady_us();
  res.handover_us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (fps > 0) {
      const std::int64_t due = t0 + static_cast<std::int64_t>(i * 1e6 / fps);
      const std::int64_t now = varox::clock::steady_us();
      if (due > now) varox::clock::sleep_us(due - now);
    }
    res.handover_us.push_back(static_cast<double>(hand_over(cam, r, i + 1, obs.get())));
  }
  const double handing_s = static_cast<double>(varox::clock::steady_us() - t0) / 1e6;
  res.offered_mbps = handing_s > 0 ? static_cast<double>(n) * static_cast<double>(px) * 2 / 1e6 / handing_s : 0;
  cam.wait_files_written(3600 * 1000);
  const double secs = static_cast<double>(varox::clock::steady_us() - t0) / 1e6;
  double cpu = 0;
  if (obs) {
    varox::clock::sleep_ms(150);  // the last publication reaches the client
    obs->stop();
    cpu = frame_path::cpu_seconds() - c0 - obs->cpu_s;  // the observers' whole lives are in both terms
  } else {
    cpu = frame_path::cpu_seconds() - c0;
  }
  if (obs) {
    res.written_us = std::move(obs->written_us);
    res.visible_us = std::move(obs->visible_us);
  }
  const int written = cam.frames_written_.value() - w0;
  const int acquired = cam.frames_acquired_.value() - a0;
  res.written_ratio = acquired > 0 ? static_cast<double>(written) / acquired : 0;
  res.dropped = cam.frames_dropped_.value() - d0;
  res.latency_valid = written == n;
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

// One level all over, as a dark frame of a cooled sensor after offset correction.
void fill_flat(std::uint16_t* px, std::size_t n) { std::fill(px, px + n, std::uint16_t{500}); }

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
  for (const char* format : {"tiff", "hdf5", "hdf5-deflate", "hdf5-blosc", "fits", "fits-cube"}) {
    cam.file_format_.set_value(format);
    RunResult burst = run(cam, r, 0, std::min(n, 1000));
    const double raw = burst.written_ratio * std::min(n, 1000) * r.width * r.height * 2;  // of the frames written
    const double disk = static_cast<double>(bytes_below(dir + "/BENCH"));
    remove_tree(dir + "/BENCH");
    RunResult paced = run(cam, r, r.fps, std::min(n, 520));
    remove_tree(dir + "/BENCH");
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

// Ends the acquisition run and waits (up to 30 s) until its file is in place.
void end_run(BenchCamera& cam, const std::string& dir) {
  cam.frame_counter_.set_value(0);
  const std::int64_t end = varox::clock::steady_us() + 30'000'000;
  auto open_file = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
      if (e.path().filename().string().find(".part") != std::string::npos) return true;
    return false;
  };
  while (open_file() && varox::clock::steady_us() < end) varox::clock::sleep_ms(20);
}

// The camera rate with one compression thread: every frame written?
void paced_compression_row(BenchCamera& cam, int n, const std::string& dir) {
  const Row& big = frame_path::camera_rows()[1];
  cam.file_format_.set_value("hdf5-blosc");
  varox::set_compression_threads(1);
  const int paced_n = std::min(n, 520);
  RunResult paced = run(cam, big, big.fps, paced_n, false, fill_camera_like);
  end_run(cam, dir + "/BENCH");
  remove_tree(dir + "/BENCH");
  std::printf("hdf5-blosc, 1 thread, %s noisy: %.0f of %d frames lost (target 0), %.1f MB/s, %.3f of a core per "
              "100 MB/s\n",
              big.name, paced.dropped, paced_n, paced.mbps, paced.cpu_per_100mbps);
}

struct Pattern {
  const char* name;
  Fill fill;
};
struct CompressionCase {
  const char* format;
  int threads;  // 0: not compressed on threads
};

// One compressed-file figure: raw pixel MB/s written, raw over disk, CPU per
// 100 MB/s, the rate offered and the frames dropped.
struct CompressionFigure {
  double mbps = 0, ratio = 0, cpu = 0, offered = 0, dropped = 0;
};

CompressionFigure compression_run(BenchCamera& cam, const Row& r, int frames, const Pattern& p,
                                  const CompressionCase& c, const std::string& dir) {
  cam.file_format_.set_value(c.format);
  varox::set_compression_threads(c.threads);
  RunResult res = run(cam, r, 0, frames, false, p.fill);
  end_run(cam, dir + "/BENCH");
  const double raw = res.mbps > 0 ? res.written_ratio * frames * r.width * r.height * 2 : 0;
  const double disk = static_cast<double>(bytes_below(dir + "/BENCH"));
  remove_tree(dir + "/BENCH");
  return {res.mbps, disk > 0 ? raw / disk : 0.0, res.cpu_per_100mbps, res.offered_mbps, res.dropped};
}

// Each case's figure of the median speed of three rounds, every case run
// once a round (single runs of large frames last a fraction of a second and
// vary with the machine's load; rounds let a change of load touch every case).
template <std::size_t N>
std::array<CompressionFigure, N> compression_figures(BenchCamera& cam, const Row& r, int frames, const Pattern& p,
                                                     const CompressionCase (&cases)[N], const std::string& dir) {
  std::array<std::vector<CompressionFigure>, N> runs;
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < N; ++i) runs[i].push_back(compression_run(cam, r, frames, p, cases[i], dir));
  std::array<CompressionFigure, N> median;
  for (std::size_t i = 0; i < N; ++i) {
    std::sort(runs[i].begin(), runs[i].end(), [](const auto& a, const auto& b) { return a.mbps < b.mbps; });
    median[i] = runs[i][1];
  }
  return median;
}

// Compressed formats as fast as the writer takes the frames (pool 256): MB/s
// of raw pixels written, raw over disk, CPU; hdf5 and hdf5-deflate beside.
void compression_rows(BenchCamera& cam, int n, const std::string& dir) {
  const int pool = cam.frame_pool_.value();
  cam.frame_pool_.set_value(256);
  std::printf(
      "\nCompressed files: raw pixel MB/s written as fast as the writer takes frames (pool 256; the median\n"
      "of 3 rounds of every case), raw/disk ratio, CPU of the process per 100 MB/s (of a core); target\n"
      "hdf5-blosc 2 threads >= 5x hdf5-deflate. offered: MB/s the hand-overs (the acquisition side) gave\n"
      "the writer; a writer that drops nothing and writes near that rate is not what limits the row\n\n");
  std::printf("%-22s %-6s %-13s %7s %10s %9s %10s %11s %11s %8s\n", "frames", "pixels", "format", "threads", "MB/s raw",
              "raw/disk", "CPU/100MB", "vs deflate", "offered", "dropped");
  const Pattern patterns[] = {{"noisy", fill_camera_like}, {"flat", fill_flat}};
  const CompressionCase cases[] = {
      {"hdf5", 0}, {"hdf5-deflate", 0}, {"hdf5-blosc", 1}, {"hdf5-blosc", 2}, {"hdf5-blosc", 4}};
  for (const Row& r : frame_path::camera_rows()) {
    const int frames = std::min(n, static_cast<int>((std::size_t{1} << 30) / (std::size_t{2} * r.width * r.height)));
    for (const Pattern& p : patterns) {
      const auto figures = compression_figures(cam, r, frames, p, cases, dir);
      double deflate = 0;
      for (std::size_t i = 0; i < figures.size(); ++i) {
        const CompressionCase& c = cases[i];
        const CompressionFigure& fig = figures[i];
        if (std::strcmp(c.format, "hdf5-deflate") == 0) deflate = fig.mbps;
        char threads[8] = "-";
        if (c.threads) std::snprintf(threads, sizeof threads, "%d", c.threads);
        std::printf("%-22s %-6s %-13s %7s %10.1f %9.2f %10.3f %10.1fx %11.1f %8.0f\n", r.name, p.name, c.format,
                    threads, fig.mbps, fig.ratio, fig.cpu, deflate > 0 ? fig.mbps / deflate : 0.0, fig.offered,
                    fig.dropped);
        std::fflush(stdout);
      }
    }
  }
  paced_compression_row(cam, n, dir);
  varox::set_compression_threads(0);
  cam.frame_pool_.set_value(pool);
}

bool wanted(const std::string& sections, const char* name) {
  if (sections.empty() || sections == "all") return true;
  const std::string s = "," + sections + ",";
  return s.find("," + std::string(name) + ",") != std::string::npos;
}

// "12.3 / 45.6 ms" of latencies in us, or "-" when they cannot be matched.
std::string p50_p99_ms(const std::vector<double>& us, bool valid = true) {
  if (!valid || us.empty()) return "-";
  char t[48];
  std::snprintf(t, sizeof t, "%.2f / %.2f", percentile(us, 0.5) / 1e3, percentile(us, 0.99) / 1e3);
  return t;
}

// Busy loops on every core this process may use, twice as many as cores,
// for as long as the object lives: the rows below show what the pipeline's
// depth buys when the writer gets less of the machine.
class CpuLoad {
 public:
  CpuLoad() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    const unsigned n = 2 * static_cast<unsigned>(std::max(1, cores));
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The 1x rows again under the load: target 1.0000 written/acquired with the
// default settings.
void loaded_rows(BenchCamera& cam, int n, const std::string& dir) {
  CpuLoad load;
  std::printf("\nThe same at 1x under a fixed CPU load (%zu busy threads), default settings: target 1.0000\n\n",
              load.threads());
  std::printf("%-22s %11s %8s %8s\n", "row", "written/acq", "dropped", "MB/s");
  for (const Row& r : frame_path::camera_rows()) {
    RunResult res = run(cam, r, r.fps, n, false);
    std::printf("%-22s %11.4f %8.0f %8.1f\n", r.name, res.written_ratio, res.dropped, res.mbps);
    std::fflush(stdout);
    remove_tree(dir + "/BENCH");
  }
}

void pipeline_rows(BenchCamera& cam, int n, const std::string& dir) {
  std::printf("Frames handed over at camera rates (default frame memory %zu MiB), %d frames a row\n"
              "target: written/acquired 1.0 at 1x; at 10x every frame not written counted as dropped\n\n",
              cam.frame_bytes_budget() >> 20, n);
  std::printf("%-22s %5s %11s %8s %8s %9s %18s %18s %13s %10s\n", "row", "rate", "written/acq", "dropped",
              "MB/s", "CPU/100MB", "to written p50/p99", "to visible p50/p99", "handover p50", "p50/period");
  std::printf("%-22s %5s %11s %8s %8s %9s %18s %18s %13s %10s\n", "", "", "", "", "", "of a core", "ms", "ms", "us",
              "");
  for (const Row& r : frame_path::camera_rows()) {
    for (double k : {1.0, 10.0}) {
      RunResult res = run(cam, r, r.fps * k, n, true);
      const double p50 = percentile(res.handover_us, 0.5);
      std::printf("%-22s %4.0fx %11.4f %8.0f %8.1f %9.3f %18s %18s %13.1f %9.2f%%\n", r.name, k, res.written_ratio,
                  res.dropped, res.mbps, res.cpu_per_100mbps, p50_p99_ms(res.written_us, res.latency_valid).c_str(),
                  p50_p99_ms(res.visible_us).c_str(), p50, 100.0 * p50 * r.fps * k / 1e6);
      std::fflush(stdout);
      remove_tree(dir + "/BENCH");
    }
  }
  std::printf("(to written: the file in place under its name; to visible: published as the newest image,\n"
              " which the HTTP API and the web page serve; '-' where dropped frames leave the order unmatched)\n");
  loaded_rows(cam, n, dir);
}

void writer_rows(BenchCamera& cam, int n, const std::string& dir) {
  // Sustained writer speed: 1024x1024 frames as fast as the writer takes them.
  const Row& big = frame_path::camera_rows()[1];
  const int pool = cam.frame_pool_.value();
  cam.frame_pool_.set_value(256);
  RunResult burst = run(cam, big, 0, std::min(n, 2000));
  remove_tree(dir + "/BENCH");
  const double dd = dd_mbps(dir);
  std::printf("\nwriter sustained %.1f MB/s, dd conv=fdatasync %.1f MB/s, ratio %.2f (target >= 0.7; the writer\n"
              "does not fdatasync each file, dd does)\n",
              burst.mbps, dd, dd > 0 ? burst.mbps / dd : 0.0);
  std::printf("CPU %.2f of a core per 100 MB/s of frames (%.0f frames dropped in the burst of %d, pool 256)\n",
              burst.cpu_per_100mbps, burst.dropped, std::min(n, 2000));
  format_rows(cam, big, n, dir, dd);
  cam.frame_pool_.set_value(pool);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--consume") == 0) return frame_path::consume_main(argc, argv);
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/frame_path_bench";
  const std::string sections = argc > 3 ? argv[3] : "all";
  std::printf("frame_path: %d frames a row, files into %s; %s at the start\n\n", n, dir.c_str(),
              frame_path::machine_load().c_str());
  if (wanted(sections, "rows") || wanted(sections, "formats") || wanted(sections, "compression")) {
    remove_tree(dir);
    std::filesystem::create_directories(dir);
    varox::LineCapture quiet(frame_path::echo_lines());  // the location's lines are not the table
    varox::Server::instance().set_data_dir(dir);
    BenchCamera cam("BENCH", 1024, 1024);
    cam.camera_create_all_buffers(1024, 1024, 2);
    cam.camera_start_varox_output_thread();
    if (wanted(sections, "rows")) pipeline_rows(cam, n, dir);
    if (wanted(sections, "formats")) writer_rows(cam, n, dir);
    if (wanted(sections, "compression")) compression_rows(cam, n, dir);
    remove_tree(dir);
  }
  if (wanted(sections, "save")) frame_path::save_image_rows(n);
  if (wanted(sections, "stream")) frame_path::stream_rows(n);
  std::printf("\n%s at the end\n", frame_path::machine_load().c_str());
  return 0;
}
