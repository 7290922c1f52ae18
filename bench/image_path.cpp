// Image path benchmark.
//
// Measures, in one run and for 1024x1024, 512x512, 2048x1 (FVB) and
// 2048x2048 16-bit frames:
//  - the frames per second that camera_save_data() delivers in run-till-abort
//    mode from a camera that is never the bottleneck, with an output thread
//    that is always waiting for the next image ("readout"), and along the
//    whole path (every frame also into the host's frame pipeline, the stream
//    on, the location's own output thread taking each image: "whole_path";
//    without an output thread taking them, so that the file hand-off copies
//    each frame: "whole_copied"). The location is brought up on the
//    simulator; while frames are measured, this program serves the SDK's per-frame calls itself (it
//    defines them, so the plug-in's calls reach it first): a frame is always
//    ready and its readout is one copy of a frame the simulator formed before,
//    taken from a pool larger than the caches;
//  - the bound of the readout: the copies it has to make, with the buffers it
//    uses: one copy of a frame from that pool into the location's readout
//    buffer, then from there into its output buffer and its copy buffer. The
//    readout's time per frame less this is its fixed cost a frame. One cold
//    copy alone is measured beside it, and the floor: the bound with the
//    readout's own clock readings and hand-off lock, the most a readout can
//    reach;
//  - the same path on the simulator, which forms every image it reads out,
//    for information;
//  - the cost of one settings cycle with nothing pending, and of the SDK calls
//    such a cycle has to make.
// The rows of a frame size run in rounds, bound and readout one after the
// other in each, on one core (IMAGE_PATH_BENCH_CPU, else the highest core the
// program may use); the summary gives the medians over the rounds
// (IMAGE_PATH_BENCH_ROUNDS, default 5) and the ratios beside their targets.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/camera_rig.h"
#include "common/one_core.h"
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
  std::size_t pixels() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
  std::size_t bytes() const { return pixels() * sizeof(std::uint16_t); }
};

const FrameKind kKinds[] = {
    {"1024x1024", qcamsim::Family::exa, 1024, 1024, false},
    {"512x512", qcamsim::Family::exa_ultra, 512, 512, false},
    {"2048x1_fvb", qcamsim::Family::kite, 2048, 1, true},
    {"2048x2048", qcamsim::Family::kite, 2048, 2048, false},
};

// ---- the ideal camera --------------------------------------------------------

// Copies of a frame the simulator formed, back to back and together several
// times the last-level cache, cycled through so that every copy from them
// reads memory that is not in cache.
struct FramePool {
  std::vector<std::uint16_t> px;
  std::size_t frame_px = 0, frames = 0, next = 0;
  const std::uint16_t* take() {
    const std::uint16_t* f = px.data() + next * frame_px;
    next = next + 1 == frames ? 0 : next + 1;
    return f;
  }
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
  if (size < pool.frame_px) return QCAM_P2INVALID;
  std::memcpy(arr, pool.take(), pool.frame_px * sizeof(std::uint16_t));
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

// Fills the pool with copies of the frame the simulator forms next.
bool fill_pool(std::size_t pixels) {
  std::vector<std::uint16_t> frame(pixels);
  WaitForAcquisition();
  if (GetMostRecentImage16(frame.data(), static_cast<std::uint32_t>(pixels)) != QCAM_SUCCESS) return false;
  pool.frames = std::max<std::size_t>(4, cold_bytes() / (pixels * sizeof(std::uint16_t)) + 1);
  pool.frame_px = pixels;
  pool.next = 0;
  pool.px.clear();
  pool.px.shrink_to_fit();  // the pool of the previous frame size first
  pool.px.resize(pool.frames * pixels);
  for (std::size_t i = 0; i < pool.frames; ++i) std::memcpy(&pool.px[i * pixels], frame.data(), pixels * 2);
  return true;
}

// The location's three image buffers.
struct Buffers {
  std::uint16_t *readout = nullptr, *output = nullptr, *copy = nullptr;
  std::size_t bytes = 0;
};

// The camera location of one frame kind, acquiring in run till abort, with
// the ideal camera's pool of its frames.
class Rig : public bench::CameraRig {
 public:
  explicit Rig(const FrameKind& k)
      : bench::CameraRig(bench::RigGeometry{k.family, k.width, k.height, k.fvb},
                         [] {
                           varox::clock::set_scale(1e5);  // frames are always ready before they are asked for
                           qcamsim::set_noise(false);
                         }),
        kind_(k) {
    // The first image starts the series; the pool takes the next frame.
    if (ok() && !(image() && fill_pool(k.pixels()))) fail("the series did not start");
    if (ok() && buffers().bytes < k.bytes()) fail("the image buffers are smaller than a frame");
  }
  const FrameKind& kind() const { return kind_; }
  Buffers buffers() {
    std::lock_guard<std::mutex> lk(cam().output_mutex);
    return {cam().image_buf, cam().output_buf, cam().image_copy_buf, cam().buffer_bytes};
  }

 private:
  FrameKind kind_;
};

// The rig of the frame kind asked for (one camera at a time in the simulator).
std::unique_ptr<Rig> rig;

// The rig of `k`, or null when it failed (the benchmark is then skipped).
Rig* rig_for(const FrameKind& k, benchmark::State& state) {
  if (!rig || rig->kind().label != k.label) {
    rig.reset();
    rig = std::make_unique<Rig>(k);
  }
  if (rig->ok()) return rig.get();
  state.SkipWithError(rig->error().c_str());
  return nullptr;
}

varox::LineCapture* quiet_lines() {
  static varox::LineCapture capture(std::getenv("IMAGE_PATH_BENCH_ECHO") != nullptr);  // lines not echoed by default
  return &capture;
}

int pinned_cpu = -1;  // the core the measured rows run on

// While it lives, the process clock runs at real time, as it does in a
// server: the rigs speed it up for the simulator, and a reading of a
// sped-up clock costs a little more.
class RealTimeClock {
 public:
  RealTimeClock() : saved_(varox::clock::scale()) { varox::clock::set_scale(1.0); }
  ~RealTimeClock() { varox::clock::set_scale(saved_); }
  RealTimeClock(const RealTimeClock&) = delete;
  RealTimeClock& operator=(const RealTimeClock&) = delete;

 private:
  double saved_;
};

// While it lives, the plug-in's per-frame calls reach the ideal camera.
class IdealCamera {
 public:
  explicit IdealCamera(Rig* r) : rig_(r) {
    // Counted on from beyond the simulator's count; the simulator's series is
    // taken up again as a new one afterwards.
    ideal_frames = static_cast<std::int32_t>(std::max<std::int64_t>(r->cam().lost_frames.counted, 0) + 1000000);
    r->cam().sdk_optional = &ideal_optional_calls();
    ideal_camera = true;
  }
  ~IdealCamera() {
    ideal_camera = false;
    rig_->cam().sdk_optional = nullptr;
    rig_->cam().lost_frames.counted = -1;
  }
  IdealCamera(const IdealCamera&) = delete;
  IdealCamera& operator=(const IdealCamera&) = delete;

 private:
  Rig* rig_;
  RealTimeClock real_time_;
};

void count_frames(benchmark::State& state, const FrameKind& k) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k.bytes()));
  state.SetLabel(k.label);
}

// Frames read through camera_save_data() from the ideal camera, with the
// live view alone (`whole` false) or along the whole path; there with an
// output thread that always waits and never takes an image (the file
// hand-off then copies each frame for the pipeline), or (`own_output`) with
// the location's own, which takes the output buffer itself for the live view
// and the pipeline's consumers (the frames it did not publish are counted:
// not_shown).
void save_data_from_ideal_camera(benchmark::State& state, const FrameKind& k, bool whole, bool own_output = false) {
  quiet_lines();
  Rig* r = rig_for(k, state);
  if (r == nullptr) return;
  if (!r->image()) {  // the simulator's series runs
    state.SkipWithError("an image from the simulator failed");
    return;
  }
  // The whole path: every frame to the host's frame pipeline (one pool frame
  // shared by the consumers; the stream is on, with no peer to send to) and
  // to the live view; without it, the live view alone.
  if (whole) r->cam().stream_endpoint_.set_value("inproc://image-path-bench");
  if (own_output) r->cam().camera_start_varox_output_thread();  // before the pinning: not on the readout's core
  const std::uint64_t shown_before = r->cam().latest_image_seq();
  std::int64_t failed = 0;
  bool counted = false;  // the readout asked the ideal camera for its frame count
  {
    bench::PinnedToCore pin(pinned_cpu);
    IdealCamera ideal(r);
    for (auto _ : state) failed += (own_output ? r->image_to_output_thread() : r->image()) ? 0 : 1;
    counted = r->cam().lost_frames.counted >= 1000000;
  }
  if (own_output) {
    r->cam().wait_handoffs_settled(10000);
    r->cam().camera_stop_varox_output_thread();
    const std::uint64_t shown = r->cam().latest_image_seq() - shown_before;
    // The image the first readout left handed over may be shown as well.
    state.counters["not_shown"] = std::max(0.0, static_cast<double>(state.iterations()) - static_cast<double>(shown));
  }
  if (whole) r->cam().stream_endpoint_.set_value("");
  if (failed) state.SkipWithError("an image failed");
  if (!counted) state.SkipWithError("the readout did not count the ideal camera's frames");
  count_frames(state, k);
  quiet_lines()->clear();
}

void BM_Readout(benchmark::State& state, const FrameKind& k) { save_data_from_ideal_camera(state, k, false); }
void BM_WholeCopied(benchmark::State& state, const FrameKind& k) { save_data_from_ideal_camera(state, k, true); }
void BM_WholeOwnOutput(benchmark::State& state, const FrameKind& k) {
  save_data_from_ideal_camera(state, k, true, true);
}

// Run till abort on the simulator, which forms every image it reads out.
void BM_Simulated(benchmark::State& state, const FrameKind& k) {
  quiet_lines();
  Rig* r = rig_for(k, state);
  if (r == nullptr) return;
  std::int64_t failed = 0;
  for (auto _ : state) failed += r->image() ? 0 : 1;
  if (failed) state.SkipWithError("an image failed");
  count_frames(state, k);
  quiet_lines()->clear();
}

// One cold copy of a frame: from the ideal camera's pool into the readout
// buffer, as the readout itself fills it.
void BM_ColdCopy(benchmark::State& state, const FrameKind& k) {
  Rig* r = rig_for(k, state);
  if (r == nullptr) return;
  const Buffers b = r->buffers();
  bench::PinnedToCore pin(pinned_cpu);
  for (auto _ : state) {
    std::memcpy(b.readout, pool.take(), k.bytes());
    benchmark::ClobberMemory();
  }
  count_frames(state, k);
}

// The bound of the readout: the cold copy into the readout buffer, then the
// two copies of the hand-off, from it into the output buffer and into the
// copy buffer.
void BM_Bound(benchmark::State& state, const FrameKind& k) {
  Rig* r = rig_for(k, state);
  if (r == nullptr) return;
  const Buffers b = r->buffers();
  bench::PinnedToCore pin(pinned_cpu);
  for (auto _ : state) {
    std::memcpy(b.readout, pool.take(), k.bytes());
    benchmark::ClobberMemory();
    std::memcpy(b.output, b.readout, k.bytes());
    std::memcpy(b.copy, b.readout, k.bytes());
    benchmark::ClobberMemory();
  }
  count_frames(state, k);
}

// Parts of the readout's fixed cost, without pixels: the host's calls it
// makes for every image (event parameters, ready flag, event number,
// background store and load, the interrupt counted when no sender takes the
// images) ...
void BM_HostCalls(benchmark::State& state, const FrameKind& k) {
  Rig* r = rig_for(k, state);
  if (r == nullptr) return;
  EqFctQuorin& cam = r->cam();
  RealTimeClock real_time;
  bench::PinnedToCore pin(pinned_cpu);
  for (auto _ : state) {
    cam.camera_reset_ev_param();
    cam.camera_set_ready_flag();
    cam.camera_set_ev_num(true);
    cam.camera_store_calib_image();
    cam.camera_load_calib_image();
    cam.interrupt_usr1(1);
  }
  state.SetLabel(k.label);
}

// The least the readout's own steps can cost: the bound's copies with the
// two readings of the time it takes (before the wait, after it) and the
// hand-off's lock and signal around the last two copies, in its order, with
// the location's own lock and condition variable (nobody waits on it). The
// readout row's stand-in for the output thread takes that lock for every
// frame on the same thread to say it waits (Rig::image()); so does this row.
// A readout that did nothing else would reach floor / bound of the bound.
void BM_Floor(benchmark::State& state, const FrameKind& k) {
  Rig* r = rig_for(k, state);
  if (r == nullptr) return;
  const Buffers b = r->buffers();
  EqFctQuorin& cam = r->cam();
  RealTimeClock real_time;
  bench::PinnedToCore pin(pinned_cpu);
  timeval start{}, end{};
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lk(cam.output_mutex);
      cam.output_waiting = true;
      cam.output_ready = false;
    }
    varox::clock::gettimeofday(&start);
    varox::clock::gettimeofday(&end);
    std::memcpy(b.readout, pool.take(), k.bytes());
    benchmark::ClobberMemory();
    {
      std::lock_guard<std::mutex> lk(cam.output_mutex);
      std::memcpy(b.output, b.readout, k.bytes());
      std::memcpy(b.copy, b.readout, k.bytes());
      cam.output_cond.notify_all();
    }
    benchmark::DoNotOptimize(start);
    benchmark::DoNotOptimize(end);
  }
  count_frames(state, k);
}

// The floor's primitives alone: a reading of the system's clock as the
// process clock makes it, and the hand-off's lock and signal without copies.
void BM_BareClockRead(benchmark::State& state, const FrameKind& k) {
  bench::PinnedToCore pin(pinned_cpu);
  timespec ts{};
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
  state.SetLabel(k.label);
}

void BM_HandoffLock(benchmark::State& state, const FrameKind& k) {
  Rig* r = rig_for(k, state);
  if (r == nullptr) return;
  EqFctQuorin& cam = r->cam();
  bench::PinnedToCore pin(pinned_cpu);
  for (auto _ : state) {
    std::lock_guard<std::mutex> lk(cam.output_mutex);
    cam.output_cond.notify_all();
  }
  state.SetLabel(k.label);
}

// ... and the two readings of the clock it takes, before the wait and after.
void BM_ClockReads(benchmark::State& state, const FrameKind& k) {
  RealTimeClock real_time;
  bench::PinnedToCore pin(pinned_cpu);
  timeval start{}, end{};
  for (auto _ : state) {
    varox::clock::gettimeofday(&start);
    varox::clock::gettimeofday(&end);
    benchmark::DoNotOptimize(start);
    benchmark::DoNotOptimize(end);
  }
  state.SetLabel(k.label);
}

// ---- the settings cycle ------------------------------------------------------

// The SDK calls one settings cycle with nothing pending makes, replayed.
struct SdkCall {
  std::string fn;
  std::vector<int> args;
};

// The calls such a cycle may make: how many arguments each takes, and how it
// is replayed.
struct Replayable {
  std::size_t args;
  void (*replay)(const std::vector<int>& a);
};
const std::map<std::string, Replayable>& replayable() {
  static const std::map<std::string, Replayable> calls = {
      {"GetTemperatureF",
       {0,
        [](const std::vector<int>&) {
          float t;
          benchmark::DoNotOptimize(GetTemperatureF(&t));
        }}},
      {"GetShutterMinTimes",
       {0,
        [](const std::vector<int>&) {
          int a, b;
          benchmark::DoNotOptimize(GetShutterMinTimes(&a, &b));
        }}},
      {"SetShutterEx",
       {5, [](const std::vector<int>& a) { benchmark::DoNotOptimize(SetShutterEx(a[0], a[1], a[2], a[3], a[4])); }}},
      {"SetShutter",
       {4, [](const std::vector<int>& a) { benchmark::DoNotOptimize(SetShutter(a[0], a[1], a[2], a[3])); }}},
      {"GetStatus",
       {0,
        [](const std::vector<int>&) {
          int s;
          benchmark::DoNotOptimize(GetStatus(&s));
        }}},
  };
  return calls;
}

std::vector<SdkCall> cycle_calls(Rig* r, std::string* unknown) {
  qcamsim::clear_calls();
  r->cam().camera_update_settings();
  std::vector<SdkCall> out;
  for (const auto& c : qcamsim::calls()) {
    SdkCall s{c.function, {}};
    for (const auto& a : c.args) s.args.push_back(std::atoi(a.c_str()));
    auto it = replayable().find(s.fn);
    if (it == replayable().end() || it->second.args != s.args.size()) *unknown += s.fn + " ";
    out.push_back(std::move(s));
  }
  return out;
}

void replay(const std::vector<SdkCall>& calls) {
  for (const SdkCall& c : calls) replayable().at(c.fn).replay(c.args);
}

// The 512x512 location with acquisition off and its settings applied.
Rig* idle_rig(benchmark::State& state) {
  Rig* r = rig_for(kKinds[1], state);
  if (r != nullptr) {
    r->cam().camera_stop_acquisition();
    for (int i = 0; i < 3; ++i) r->cam().camera_update_settings();  // settles the first-call applies
  }
  return r;
}

void BM_SettingsCycleNothingPending(benchmark::State& state) {
  quiet_lines();
  Rig* r = idle_rig(state);
  if (r == nullptr) return;
  for (auto _ : state) benchmark::DoNotOptimize(r->cam().camera_update_settings());
  std::string unknown;
  state.counters["sdk_calls"] = static_cast<double>(cycle_calls(r, &unknown).size());
  quiet_lines()->clear();
}

void BM_SettingsCycleSdkCalls(benchmark::State& state) {
  quiet_lines();
  Rig* r = idle_rig(state);
  if (r == nullptr) return;
  std::string unknown;
  const std::vector<SdkCall> calls = cycle_calls(r, &unknown);
  if (!unknown.empty()) {
    state.SkipWithError(("cannot replay: " + unknown).c_str());
    return;
  }
  for (auto _ : state) replay(calls);
  state.counters["sdk_calls"] = static_cast<double>(calls.size());
}

// ---- rows, rounds and the summary --------------------------------------------

// The rows of each frame kind, in the order they run. Rows measured in every
// round alternate, so that a change of the machine's load meets them alike.
struct Row {
  const char* name;
  void (*fn)(benchmark::State&, const FrameKind&);
  bool every_round;
};
const Row kRows[] = {
    {"cold_copy", BM_ColdCopy, true},
    {"bound", BM_Bound, true},
    {"floor", BM_Floor, true},
    {"readout", BM_Readout, true},
    {"whole_path", BM_WholeOwnOutput, true},
    {"whole_copied", BM_WholeCopied, true},
    {"simulated", BM_Simulated, false},
    {"host_calls", BM_HostCalls, false},
    {"clock_reads", BM_ClockReads, false},
    {"bare_clock_read", BM_BareClockRead, false},
    {"handoff_lock", BM_HandoffLock, false},
};

std::string row_name(const Row& row, const FrameKind& k, int round) {
  return std::string(row.name) + "/" + k.label + "/round:" + std::to_string(round);
}

int rounds_asked() {
  const char* env = std::getenv("IMAGE_PATH_BENCH_ROUNDS");
  const int n = env ? std::atoi(env) : 5;
  return std::clamp(n, 1, 100);
}

// Grouped by frame kind, so that each camera is brought up once. Without
// --benchmark_min_time a row runs for at least 0.2 s.
void register_rows(int rounds, bool own_min_time) {
  auto timed = [&](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (!own_min_time) b->MinTime(0.2);
  };
  for (const FrameKind& k : kKinds) {
    for (int round = 0; round < rounds; ++round)
      for (const Row& row : kRows)
        if (row.every_round || round == 0)
          timed(benchmark::RegisterBenchmark(row_name(row, k, round).c_str(), row.fn, k));
  }
  timed(benchmark::RegisterBenchmark("BM_SettingsCycleNothingPending", BM_SettingsCycleNothingPending));
  timed(benchmark::RegisterBenchmark("BM_SettingsCycleSdkCalls", BM_SettingsCycleSdkCalls));
}

// Console output as usual, plus the seconds per iteration of every run, by
// the name it was registered under.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      seconds[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// Seconds a frame of one row of one kind, in each round that measured it.
class Figures {
 public:
  Figures(const std::map<std::string, double>& s, int rounds) : s_(s), rounds_(rounds) {}
  double seconds(const char* row, const FrameKind& k, int round) const {
    auto it = s_.find(row_name(Row{row, nullptr, true}, k, round));
    return it == s_.end() ? -1.0 : it->second;
  }
  double median_seconds(const char* row, const FrameKind& k) const {
    std::vector<double> v;
    for (int r = 0; r < rounds_; ++r)
      if (const double x = seconds(row, k, r); x > 0) v.push_back(x);
    return median(v);
  }
  // `reference` over `row` per round (time of the reference over time of the
  // row: the row's speed as a share of the reference's): median, lowest, highest.
  struct Ratio {
    double median = -1, low = -1, high = -1;
  };
  Ratio ratio(const char* reference, const char* row, const FrameKind& k) const {
    std::vector<double> v;
    for (int r = 0; r < rounds_; ++r) {
      const double ref = seconds(reference, k, r), x = seconds(row, k, r);
      if (ref > 0 && x > 0) v.push_back(ref / x);
    }
    if (v.empty()) return {};
    return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
  }
  double named(const std::string& name) const {
    auto it = s_.find(name);
    return it == s_.end() ? -1.0 : it->second;
  }

 private:
  const std::map<std::string, double>& s_;
  int rounds_;
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The readout against the bound, and the parts of its fixed cost measured alone.
void print_readout(const Figures& f, const FrameKind& k, double readout, double bound) {
  const Figures::Ratio r = f.ratio("bound", "readout", k);
  std::printf(
      "  %-11s readout    %9.0f fps, %.2f of the bound (rounds %.2f-%.2f; target 0.9: %s); fixed cost %.3f us"
      " a frame\n",
      "", 1 / readout, r.median, r.low, r.high, verdict(r.median >= 0.9), (readout - bound) * 1e6);
  const double host = f.seconds("host_calls", k, 0), clock = f.seconds("clock_reads", k, 0);
  if (host > 0 && clock > 0)
    std::printf("  %-11s measured alone, the host's calls for an image %.3f us and two clock readings %.3f us\n", "",
                host * 1e6, clock * 1e6);
}

// The floor of the readout's own steps against the bound: the most the
// readout can reach within them.
void print_floor(const Figures& f, const FrameKind& k, double bound) {
  const double floor = f.median_seconds("floor", k);
  if (floor <= 0) return;
  const Figures::Ratio r = f.ratio("bound", "floor", k);
  std::printf(
      "  %-11s floor      %9.0f fps, %.2f of the bound (rounds %.2f-%.2f): two clock readings, the"
      " hand-off's lock and signal and the waiting output thread's lock add %.3f us a frame\n",
      "", 1 / floor, r.median, r.low, r.high, (floor - bound) * 1e6);
  const double bare = f.seconds("bare_clock_read", k, 0), lock = f.seconds("handoff_lock", k, 0);
  if (bare > 0 && lock > 0)
    std::printf("  %-11s measured alone, a reading of the system clock %.3f us, the lock with its signal %.3f us\n", "",
                bare * 1e6, lock * 1e6);
}

void print_kind(const Figures& f, const FrameKind& k) {
  const double cold = f.median_seconds("cold_copy", k), bound = f.median_seconds("bound", k);
  const double readout = f.median_seconds("readout", k), whole = f.median_seconds("whole_path", k);
  const double simulated = f.seconds("simulated", k, 0);
  if (bound <= 0) {
    std::printf("  %-11s bound not measured\n", k.label);
    return;
  }
  if (cold > 0)
    std::printf("  %-11s one cold copy %9.0f fps, bound (cold + 2 copies) %9.0f fps\n", k.label, 1 / cold, 1 / bound);
  else
    std::printf("  %-11s bound (cold + 2 copies) %9.0f fps\n", k.label, 1 / bound);
  print_floor(f, k, bound);
  if (readout > 0) print_readout(f, k, readout, bound);
  if (whole > 0) {
    const Figures::Ratio w = f.ratio("bound", "whole_path", k);
    std::printf("  %-11s whole path %9.0f fps, %.2f of the bound (rounds %.2f-%.2f; target 0.8: %s)\n", "", 1 / whole,
                w.median, w.low, w.high, verdict(w.median >= 0.8));
  }
  if (const double copied = f.median_seconds("whole_copied", k); copied > 0) {
    const Figures::Ratio c = f.ratio("bound", "whole_copied", k);
    std::printf(
        "  %-11s the same, each frame copied by the file hand-off: %9.0f fps, %.2f of the bound (rounds"
        " %.2f-%.2f)\n",
        "", 1 / copied, c.median, c.low, c.high);
  }
  if (simulated > 0) std::printf("  %-11s on the simulator (forming each image): %.0f fps\n", "", 1 / simulated);
}

double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

void print_summary(const std::map<std::string, double>& s, int rounds, double load_before) {
  const Figures f(s, rounds);
  std::printf("\nImage path against its limits\n");
  std::printf(
      "Bound of the readout: one cold copy of the frame into the readout buffer plus the two copies it makes after\n"
      "it (output buffer, copy buffer), with the location's own buffers, measured in this run. Readout (live view\n"
      "only) target >= 0.9 of it, whole path (every frame also into the host's frame pipeline, stream on, the\n"
      "location's own output thread) target >= 0.8. Medians of %d round(s), the rows of a round one after the\n"
      "other on core %d; load %.1f before, %.1f after on %ld cores.\n",
      rounds, pinned_cpu, load_before, load_average(), sysconf(_SC_NPROCESSORS_ONLN));
  for (const FrameKind& k : kKinds) print_kind(f, k);
  const double cycle = f.named("BM_SettingsCycleNothingPending");
  const double sdk = f.named("BM_SettingsCycleSdkCalls");
  if (cycle > 0 && sdk >= 0) {
    const double beyond = (cycle - sdk) * 1e6;
    std::printf("  settings cycle, nothing pending: %.2f us, of it SDK calls %.2f us, beyond them %.2f us"
                "  (target <= 2 us: %s)\n",
                cycle * 1e6, sdk * 1e6, beyond, verdict(beyond <= 2.0));
  } else {
    std::printf("  settings cycle not measured\n");
  }
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own_min_time = has_flag(argc, argv, "--benchmark_min_time");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int rounds = rounds_asked();
  pinned_cpu = bench::measuring_cpu("IMAGE_PATH_BENCH_CPU");
  register_rows(rounds, own_min_time);
  const double load_before = load_average();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rig.reset();
  print_summary(reporter.seconds, rounds, load_before);
  benchmark::Shutdown();
  return 0;
}
