// The file writers' cost per frame, through their seam, beside references
// measured in the same run: the same bytes appended to one file with write(),
// and each per-run format with a flush after every frame (what a writer pays
// without blocks). The per-frame formats also with FILE.FRAMES 100 (a
// multi-page TIFF, a FITS cube of 100 frames), where a file is placed once
// per 100 frames instead of every frame.
//
//   image_writers_bench [--benchmark_filter=...]   (files in $TMPDIR or /tmp)
//
// Rows: format / width x height; "frames/s" is the counter to compare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image_writer.h"
#include "varox/frame.h"

namespace fs = std::filesystem;

namespace {

std::string scratch() {
  const char* tmp = std::getenv("TMPDIR");
  static const std::string dir =
      (fs::path(tmp && *tmp ? tmp : "/tmp") / ("image_writers_bench." + std::to_string(::getpid()))).string();
  return dir;
}

varox::Frame frame(int width, int height) {
  varox::Frame f;
  f.width = width;
  f.height = height;
  f.pixels.assign(static_cast<std::size_t>(width) * height, 1000);
  f.meta.location = "BENCH";
  f.meta.run = 1;
  f.meta.camera_model = "bench camera";
  f.meta.exposure_s = 0.001;
  f.meta.width = width;
  f.meta.height = height;
  return f;
}

void count(benchmark::State& state, const varox::Frame& f) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.pixels.size() * 2));
}

// Reference: the pixels appended to one open file.
void BM_write_reference(benchmark::State& state) {
  varox::Frame f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  fs::create_directories(scratch());
  const std::string path = scratch() + "/reference.raw";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (auto _ : state)
    if (::write(fd, f.pixels.data(), f.pixels.size() * 2) < 0) state.SkipWithError("write failed");
  ::close(fd);
  fs::remove_all(scratch());
  count(state, f);
}

void run_writer(benchmark::State& state, const char* format, bool flush_each, int frames_per_file = 1) {
  varox::Frame f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto writer = varox::detail::make_image_writer(format);
  std::string error;
  if (!writer || !writer->open_series({"BENCH", 1, 0, frames_per_file}, &error))
    return state.SkipWithError("no writer");
  const std::string base = scratch() + "/BENCH/run0001/BENCH_";
  varox::detail::WriteResult r;
  std::uint32_t n = 0;
  for (auto _ : state) {
    f.meta.frame = ++n;
    f.meta.index = n;
    // As the pipeline hands a frame over: its metadata JSON built once, for every use.
    f.meta.json.forget();
    f.meta.json.freeze();
    // A per-frame format gets a name per frame; a per-run one keeps its first.
    writer->write_frame(f, base + std::to_string(n), &r);
    if (flush_each) writer->flush(&r);
    if (r.files.size() > 64) r.files.clear();
  }
  writer->close_series(&r);
  if (r.lost) state.SkipWithError(r.error.c_str());
  fs::remove_all(scratch());
  count(state, f);
}

void BM_writer(benchmark::State& state, const char* format) { run_writer(state, format, false); }
void BM_writer_flush_each_frame(benchmark::State& state, const char* format) { run_writer(state, format, true); }
void BM_writer_frames_per_file(benchmark::State& state, const char* format, int n) {
  run_writer(state, format, false, n);
}

// Full vertical binning (a spectrum), a small region, a mid-size frame.
void sizes(benchmark::internal::Benchmark* b) {
  b->Args({2048, 1})->Args({128, 128})->Args({512, 512})->MinTime(0.5)->UseRealTime();
}

// The sizes where placing a file per frame costs more than the pixels.
void small_sizes(benchmark::internal::Benchmark* b) {
  b->Args({2048, 1})->Args({128, 128})->MinTime(0.5)->UseRealTime();
}

BENCHMARK(BM_write_reference)->Apply(sizes);
BENCHMARK_CAPTURE(BM_writer, tiff, "tiff")->Apply(sizes);
BENCHMARK_CAPTURE(BM_writer, fits, "fits")->Apply(sizes);
BENCHMARK_CAPTURE(BM_writer, hdf5, "hdf5")->Apply(sizes);
BENCHMARK_CAPTURE(BM_writer_flush_each_frame, hdf5, "hdf5")->Apply(sizes);
BENCHMARK_CAPTURE(BM_writer_frames_per_file, tiff_1, "tiff", 1)->Apply(small_sizes);
BENCHMARK_CAPTURE(BM_writer_frames_per_file, tiff_100, "tiff", 100)->Apply(small_sizes);
BENCHMARK_CAPTURE(BM_writer_frames_per_file, fits_1, "fits", 1)->Apply(small_sizes);
BENCHMARK_CAPTURE(BM_writer_frames_per_file, fits_100, "fits", 100)->Apply(small_sizes);
BENCHMARK_CAPTURE(BM_writer, fits_cube, "fits-cube")->Apply(sizes);
BENCHMARK_CAPTURE(BM_writer_flush_each_frame, fits_cube, "fits-cube")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
