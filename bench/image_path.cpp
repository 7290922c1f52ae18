// Image path benchmark.
//
// Measures, in one run:
//  - frames per second that camera_save_data() delivers in run-till-abort mode
//    from a camera that is never the bottleneck, for 1024x1024, 512x512,
//    2048x1 (FVB) and 2048x2048 16-bit frames, with an output thread that is
//    always waiting for the next image, and along the whole path (every frame
//    also into the host's frame pipeline, the stream on). The location is brought up on the simulator; while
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
    {"2048x2048", qcamsim::Family::kite, 2048, 2048, false},
};
constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);

// ---- the ideal camera --------------------------------------------------------

// Frames formed by the simulator once, cycled through so that every readout
// copies from memory that is not in cache.
struct FramePool {
  std::vector<std::vector<std::uint16_t>> frames;
  std::size_t next = 0;
};
std::atomic<bool> ideal_camera{false};
FramePool pool;
std::atomic<std::int32_t> ideal_frames{0};  // frames the ideal camera made: one a wait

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
  ideal_frames.fetch_add(1, std::memory_order_relaxed);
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

// The ideal camera's count of the frames it made (the plug-in asks for it to
// tell a new frame from the one it read already): a new one at every wait.
unsigned int ideal_frame_count(int32_t* frames) {
  *frames = ideal_frames.load(std::memory_order_relaxed);
  return QCAM_SUCCESS;
}

void* ideal_optional_call(const char* name) {
  return std::strcmp(name, "GetNumberFramesAcquired") == 0 ? reinterpret_cast<void*>(&ideal_frame_count) : nullptr;
}

const quorin_sdk::OptionalCalls& ideal_optional_calls() {
  static const quorin_sdk::OptionalCalls calls(ideal_optional_call);
  return calls;
}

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
  const bool whole = state.range(1) != 0;
  // The whole path: every frame to the host's frame pipeline (one pool frame
  // shared by the consumers; the stream is on, with no peer to send to) and
  // to the live view; without it, the live view alone.
  if (whole) rig->cam().stream_endpoint_.set_value("inproc://image-path-bench");
  // The ideal camera counts on from beyond the simulator's count; the
  // simulator's series is taken up again as a new one afterwards.
  ideal_frames = static_cast<std::int32_t>(std::max<std::int64_t>(rig->cam().lost_frames.counted, 0) + 1000000);
  rig->cam().sdk_optional = &ideal_optional_calls();
  ideal_camera = true;
  std::int64_t failed = 0;
  for (auto _ : state) failed += rig->image() ? 0 : 1;
  ideal_camera = false;
  rig->cam().sdk_optional = nullptr;
  rig->cam().lost_frames.counted = -1;
  if (whole) rig->cam().stream_endpoint_.set_value("");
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

// Grouped by frame kind, so that each camera is brought up once. The second
// argument of BM_SaveData: 0 the readout with the live view, 1 the whole path.
#define IMAGE_PATH_BENCH(fn, kind, whole) \
  BENCHMARK(fn)->Args({kind, whole})->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5)
#define IMAGE_PATH_KIND(kind)                      \
  IMAGE_PATH_BENCH(BM_SaveData, kind, 0);          \
  IMAGE_PATH_BENCH(BM_SaveData, kind, 1);          \
  IMAGE_PATH_BENCH(BM_SaveDataSimulated, kind, 0); \
  IMAGE_PATH_BENCH(BM_CopyBound, kind, 0);         \
  IMAGE_PATH_BENCH(BM_CopyAsOnThePath, kind, 0)
IMAGE_PATH_KIND(0);
IMAGE_PATH_KIND(1);
IMAGE_PATH_KIND(2);
IMAGE_PATH_KIND(3);
BENCHMARK(BM_SettingsCycleNothingPending)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SettingsCycleSdkCalls)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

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
  std::printf("\nImage path against its limits\n");
  std::printf(
      "Bound of the path: one cold copy of the frame plus the two copies the readout makes after it\n"
      "(output buffer, copy buffer), measured in this run. Readout (live view only) target >= 0.9 of it,\n"
      "whole path (every frame also into the host's frame pipeline, stream on) target >= 0.8.\n");
  for (int i = 0; i < kKindCount; ++i) {
    const std::string arg = "/" + std::to_string(i) + "/";
    const double frame = get("BM_SaveData" + arg + "0/");
    const double whole = get("BM_SaveData" + arg + "1/");
    const double copy = get("BM_CopyBound" + arg);
    const double simulated = get("BM_SaveDataSimulated" + arg);
    const double path_copies = get("BM_CopyAsOnThePath" + arg);
    if (frame <= 0 || copy <= 0 || path_copies <= 0) {
      std::printf("  %-11s not measured\n", kKinds[i].label);
      continue;
    }
    std::printf("  %-11s one cold copy %8.0f fps, bound (cold + 2 copies) %8.0f fps\n", kKinds[i].label, 1.0 / copy,
                1.0 / path_copies);
    std::printf("  %-11s readout %8.0f fps, %.2f of the bound (target 0.9: %s); fixed cost %.2f us a frame\n", "",
                1.0 / frame, path_copies / frame, verdict(path_copies / frame >= 0.9), (frame - path_copies) * 1e6);
    if (whole > 0)
      std::printf("  %-11s whole path %8.0f fps, %.2f of the bound (target 0.8: %s)\n", "", 1.0 / whole,
                  path_copies / whole, verdict(path_copies / whole >= 0.8));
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
