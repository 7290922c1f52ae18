// Image path benchmark.
//
// Measures, in one run:
//  - frames per second that camera_save_data() delivers in run-till-abort mode
//    from a camera that is never the bottleneck, for 1024x1024, 512x512 and
//    2048x1 (FVB) 16-bit frames, with an output thread that is always waiting
//    for the next image. The location is brought up on the simulator; while
//    frames are measured, this program serves the SDK's per-frame calls itself
//    (it defines them, so the plug-in's calls reach it first): a frame is always
//    ready and its readout is one copy of a frame the simulator formed before,
//    taken from a pool larger than the caches. The same path on the simulator,
//    which forms every image it reads out, is measured too, for information;
//  - the copy bound: one copy of the frame's bytes from a buffer that is not
//    in cache (the least a readout of the frame costs), and the copies the
//    path makes (readout into the readout buffer, then output buffer and copy
//    buffer) with the buffers it uses, whose difference to the time per frame
//    is the fixed cost of a frame;
//  - the cost of one settings cycle with nothing pending, and of the SDK calls
//    such a cycle has to make.
// and prints the ratios beside their targets.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/camera_rig.h"
#include "eq_quorin.h"
#include "qcamsim/control.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace {

struct FrameKind {
  const char* label;
  qcamsim::Family family;
  int width, height;  // image delivered
  bool fvb;
};

const FrameKind kKinds[] = {
    {"1024x1024", qcamsim::Family::exa, 1024, 1024, false},
    {"512x512", qcamsim::Family::exa_ultra, 512, 512, false},
    {"2048x1_fvb", qcamsim::Family::kite, 2048, 1, true},
};

// ---- the ideal camera --------------------------------------------------------

// Frames formed by the simulator once, cycled through so that every readout
// copies from memory that is not in cache.
struct FramePool {
  std::vector<std::vector<std::uint16_t>> frames;
  std::size_t next = 0;
};
std::atomic<bool> ideal_camera{false};
FramePool pool;

template <class Fn>
Fn real_sdk(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The per-frame SDK calls of run till abort. Outside the ideal-camera
// measurement they are the simulator's.
extern "C" {
unsigned int GetStatus(int* status) {
  static auto real = real_sdk<unsigned (*)(int*)>("GetStatus");
  if (!ideal_camera.load(std::memory_order_relaxed)) return real(status);
  *status = QCAM_ACQUIRING;  // the series runs
  return QCAM_SUCCESS;
}
unsigned int WaitForAcquisition(void) {
  static auto real = real_sdk<unsigned (*)()>("WaitForAcquisition");
  if (!ideal_camera.load(std::memory_order_relaxed)) return real();
  return QCAM_SUCCESS;  // the next frame is always there
}
unsigned int GetMostRecentImage16(uint16_t* arr, uint32_t size) {
  static auto real = real_sdk<unsigned (*)(uint16_t*, uint32_t)>("GetMostRecentImage16");
  if (!ideal_camera.load(std::memory_order_relaxed)) return real(arr, size);
  const std::vector<std::uint16_t>& f = pool.frames[pool.next];
  pool.next = (pool.next + 1) % pool.frames.size();
  if (size < f.size()) return QCAM_P2INVALID;
  std::memcpy(arr, f.data(), f.size() * sizeof(std::uint16_t));
  return QCAM_SUCCESS;
}
}

namespace {

std::size_t cold_bytes() {
  long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (llc <= 0) llc = 32L << 20;
  return std::max<std::size_t>(4 * static_cast<std::size_t>(llc), 64u << 20);
}

// Fills the pool with copies of one frame the simulator formed.
bool fill_pool(std::uint32_t pixels) {
  std::vector<std::uint16_t> frame(pixels);
  WaitForAcquisition();
  if (GetMostRecentImage16(frame.data(), pixels) != QCAM_SUCCESS) return false;
  const std::size_t n = std::max<std::size_t>(4, cold_bytes() / (pixels * sizeof(std::uint16_t)) + 1);
  pool.frames.assign(n, frame);
  pool.next = 0;
  return true;
}

// The camera location of one frame kind, acquiring in run till abort.
class Rig : public bench::CameraRig {
 public:
  explicit Rig(const FrameKind& k)
      : bench::CameraRig(bench::RigGeometry{k.family, k.width, k.height, k.fvb}, [] {
          varox::clock::set_scale(1e5);  // frames are always ready before they are asked for
          qcamsim::set_noise(false);
        }),
        kind_(k) {}
  const FrameKind& kind() const { return kind_; }

 private:
  FrameKind kind_;
};

// The rig of the frame kind asked for (one camera at a time in the simulator).
std::unique_ptr<Rig> rig;

Rig* rig_for(const FrameKind& k) {
  if (!rig || rig->kind().label != k.label) {
    rig.reset();
    rig = std::make_unique<Rig>(k);
  }
  return rig.get();
}

varox::LineCapture* quiet_lines() {
  static varox::LineCapture capture(std::getenv("IMAGE_PATH_BENCH_ECHO") != nullptr);  // lines not echoed by default
  return &capture;
}

// Run till abort on the simulator, which forms every image it reads out.
void BM_SaveDataSimulated(benchmark::State& state) {
  quiet_lines();
  const FrameKind& k = kKinds[state.range(0)];
  Rig* rig = rig_for(k);
  if (!rig->ok()) {
    state.SkipWithError(rig->error().c_str());
    return;
  }
  if (!rig->image()) {  // starts the series
    state.SkipWithError("first image failed");
    return;
  }
  std::int64_t failed = 0;
  for (auto _ : state) failed += rig->image() ? 0 : 1;
  if (failed) state.SkipWithError("an image failed");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(k.label);
  quiet_lines()->clear();
}

// Run till abort from the ideal camera.
void BM_SaveData(benchmark::State& state) {
  quiet_lines();
  const FrameKind& k = kKinds[state.range(0)];
  Rig* rig = rig_for(k);
  if (!rig->ok()) {
    state.SkipWithError(rig->error().c_str());
    return;
  }
  if (!rig->image() || !fill_pool(static_cast<std::uint32_t>(k.width * k.height))) {
    state.SkipWithError("the series did not start");
    return;
  }
  ideal_camera = true;
  std::int64_t failed = 0;
  for (auto _ : state) failed += rig->image() ? 0 : 1;
  ideal_camera = false;
  if (failed) state.SkipWithError("an image failed");
  const auto frame_bytes = static_cast<std::int64_t>(k.width) * k.height * 2;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frame_bytes);
  state.SetLabel(k.label);
  quiet_lines()->clear();
}

// Source frames cycled through so that every copy reads memory that is not in
// cache (together several times the last-level cache), copied into one
// destination as a readout fills the readout buffer.
class ColdSource {
 public:
  explicit ColdSource(std::size_t frame_bytes) : bytes_(frame_bytes), dst_(frame_bytes, 0) {
    const std::size_t n = std::max<std::size_t>(4, cold_bytes() / frame_bytes + 1);
    pool_.resize(n);
    for (auto& b : pool_) {
      b.reset(new unsigned char[frame_bytes]);
      std::memset(b.get(), 0x5A, frame_bytes);
    }
  }
  // One copy of a frame's bytes from the next cold source.
  void frame() {
    std::memcpy(dst_.data(), pool_[next_].get(), bytes_);
    next_ = (next_ + 1) % pool_.size();
    benchmark::ClobberMemory();
  }

 private:
  std::size_t bytes_;
  std::vector<unsigned char> dst_;
  std::vector<std::unique_ptr<unsigned char[]>> pool_;
  std::size_t next_ = 0;
};

// The copy bound: one cold copy of the frame.
void BM_CopyBound(benchmark::State& state) {
  const FrameKind& k = kKinds[state.range(0)];
  const std::size_t frame_bytes = static_cast<std::size_t>(k.width) * k.height * 2;
  ColdSource src(frame_bytes);
  for (auto _ : state) src.frame();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame_bytes));
  state.SetLabel(k.label);
}

// The copies of the path itself: the readout from a frame not in cache into
// the readout buffer, then from it into the output buffer and the copy
// buffer, which stay the same from frame to frame. Time per frame less this is
// the fixed cost of the path.
void BM_CopyAsOnThePath(benchmark::State& state) {
  const FrameKind& k = kKinds[state.range(0)];
  const std::size_t frame_bytes = static_cast<std::size_t>(k.width) * k.height * 2;
  const std::size_t n = std::max<std::size_t>(4, cold_bytes() / frame_bytes + 1);
  std::vector<std::vector<unsigned char>> sources(n, std::vector<unsigned char>(frame_bytes, 0x5A));
  std::vector<unsigned char> readout(frame_bytes), output(frame_bytes), copy(frame_bytes);
  std::size_t next = 0;
  for (auto _ : state) {
    std::memcpy(readout.data(), sources[next].data(), frame_bytes);
    next = (next + 1) % n;
    std::memcpy(output.data(), readout.data(), frame_bytes);
    std::memcpy(copy.data(), readout.data(), frame_bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(k.label);
}

// The SDK calls one settings cycle with nothing pending makes, replayed.
struct SdkCall {
  std::string fn;
  std::vector<int> args;
};

std::vector<SdkCall> cycle_calls(Rig* rig, std::string* unknown) {
  qcamsim::clear_calls();
  rig->cam().camera_update_settings();
  std::vector<SdkCall> out;
  for (const auto& c : qcamsim::calls()) {
    SdkCall s{c.function, {}};
    for (const auto& a : c.args) s.args.push_back(std::atoi(a.c_str()));
    static const std::map<std::string, std::size_t> known = {
        {"GetTemperatureF", 0}, {"GetShutterMinTimes", 0}, {"SetShutterEx", 5}, {"SetShutter", 4}, {"GetStatus", 0}};
    auto it = known.find(s.fn);
    if (it == known.end() || it->second != s.args.size()) *unknown += s.fn + " ";
    out.push_back(std::move(s));
  }
  return out;
}

void replay(const std::vector<SdkCall>& calls) {
  for (const SdkCall& c : calls) {
    if (c.fn == "GetTemperatureF") {
      float t;
      benchmark::DoNotOptimize(GetTemperatureF(&t));
    } else if (c.fn == "GetShutterMinTimes") {
      int a, b;
      benchmark::DoNotOptimize(GetShutterMinTimes(&a, &b));
    } else if (c.fn == "SetShutterEx") {
      benchmark::DoNotOptimize(SetShutterEx(c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]));
    } else if (c.fn == "SetShutter") {
      benchmark::DoNotOptimize(SetShutter(c.args[0], c.args[1], c.args[2], c.args[3]));
    } else if (c.fn == "GetStatus") {
      int s;
      benchmark::DoNotOptimize(GetStatus(&s));
    }
  }
}

Rig* idle_rig() {
  Rig* rig = rig_for(kKinds[1]);
  if (rig->ok()) {
    rig->cam().camera_stop_acquisition();
    for (int i = 0; i < 3; ++i) rig->cam().camera_update_settings();  // settles the first-call applies
  }
  return rig;
}

void BM_SettingsCycleNothingPending(benchmark::State& state) {
  quiet_lines();
  Rig* rig = idle_rig();
  if (!rig->ok()) {
    state.SkipWithError(rig->error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rig->cam().camera_update_settings());
  std::string unknown;
  state.counters["sdk_calls"] = static_cast<double>(cycle_calls(rig, &unknown).size());
  quiet_lines()->clear();
}

void BM_SettingsCycleSdkCalls(benchmark::State& state) {
  quiet_lines();
  Rig* rig = idle_rig();
  if (!rig->ok()) {
    state.SkipWithError(rig->error().c_str());
    return;
  }
  std::string unknown;
  const std::vector<SdkCall> calls = cycle_calls(rig, &unknown);
  if (!unknown.empty()) {
    state.SkipWithError(("cannot replay: " + unknown).c_str());
    return;
  }
  for (auto _ : state) replay(calls);
  state.counters["sdk_calls"] = static_cast<double>(calls.size());
}

// Grouped by frame kind, so that each camera is brought up once.
#define IMAGE_PATH_BENCH(fn, kind) \
  BENCHMARK(fn)->Arg(kind)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5)
IMAGE_PATH_BENCH(BM_SaveData, 0);
IMAGE_PATH_BENCH(BM_SaveDataSimulated, 0);
IMAGE_PATH_BENCH(BM_CopyBound, 0);
IMAGE_PATH_BENCH(BM_CopyAsOnThePath, 0);
IMAGE_PATH_BENCH(BM_SaveData, 1);
IMAGE_PATH_BENCH(BM_SaveDataSimulated, 1);
IMAGE_PATH_BENCH(BM_CopyBound, 1);
IMAGE_PATH_BENCH(BM_CopyAsOnThePath, 1);
BENCHMARK(BM_SettingsCycleNothingPending)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SettingsCycleSdkCalls)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
IMAGE_PATH_BENCH(BM_SaveData, 2);
IMAGE_PATH_BENCH(BM_SaveDataSimulated, 2);
IMAGE_PATH_BENCH(BM_CopyBound, 2);
IMAGE_PATH_BENCH(BM_CopyAsOnThePath, 2);

// Console output as usual, plus the seconds per iteration of every run.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

void print_summary(const std::map<std::string, double>& s) {
  auto get = [&](const std::string& name) {
    for (const auto& [n, v] : s)
      if (n.rfind(name, 0) == 0) return v;
    return -1.0;
  };
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\nImage path against its limits (copy bound: one copy of the frame's bytes from a cold buffer,\n"
              "measured in this run; ratio = delivered fps / copy-bound fps, 1.0 would be the bound itself)\n");
  for (int i = 0; i < 3; ++i) {
    const std::string arg = "/" + std::to_string(i) + "/";
    const double frame = get("BM_SaveData" + arg);
    const double copy = get("BM_CopyBound" + arg);
    const double simulated = get("BM_SaveDataSimulated" + arg);
    if (frame <= 0 || copy <= 0) {
      std::printf("  %-11s not measured\n", kKinds[i].label);
      continue;
    }
    const double path_copies = get("BM_CopyAsOnThePath" + arg);
    const double ratio = copy / frame;  // delivered fps / copy-bound fps
    std::printf("  %-11s delivered %8.0f fps, copy-bound %8.0f fps, ratio %.2f\n", kKinds[i].label, 1.0 / frame,
                1.0 / copy, ratio);
    if (path_copies > 0) {
      const double fixed_us = (frame - path_copies) * 1e6;
      std::printf("  %-11s its copies alone %.2f us, fixed cost per frame %.2f us  (target <= 20 us: %s)\n", "",
                  path_copies * 1e6, fixed_us, verdict(fixed_us <= 20.0));
    }
    if (simulated > 0)
      std::printf("  %-11s on the simulator (forming each image): %.0f fps\n", "", 1.0 / simulated);
  }
  const double cycle = get("BM_SettingsCycleNothingPending");
  const double sdk = get("BM_SettingsCycleSdkCalls");
  if (cycle > 0 && sdk >= 0) {
    const double beyond = (cycle - sdk) * 1e6;
    std::printf("  settings cycle, nothing pending: %.2f us, of it SDK calls %.2f us, beyond them %.2f us"
                "  (target <= 2 us: %s)\n",
                cycle * 1e6, sdk * 1e6, beyond, verdict(beyond <= 2.0));
  } else {
    std::printf("  settings cycle not measured\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rig.reset();
  print_summary(reporter.seconds);
  benchmark::Shutdown();
  return 0;
}
