// The camera's rate with the statistics on (8 regions) against off: the
// plug-in's readout on the simulator in run till abort with fast frames and a
// clock fast enough that a frame is always ready, so the readouts follow each
// other as fast as the camera thread can take them. The statistics run on
// their own thread and skip what they cannot take; the camera never waits
// for them. The two settings alternate in blocks so that a change of the
// machine's load meets both alike.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/camera_rig.h"
#include "frame_stats_camera.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace {

using Kind = bench::CameraKind;

const Kind kKinds[] = {
    {"512x512", {qcamsim::Family::exa_ultra, 512, 512, false}},
    {"1024x1024", {qcamsim::Family::exa, 1024, 1024, false}},
    {"FVB 1024", {qcamsim::Family::exa, 1024, 1, true}},
};

// Eight regions of a sixteenth of the frame each, in sensor pixels.
std::string regions_text(int w, int h) {
  std::string text;
  for (int k = 0; k < 8; ++k) {
    const int x0 = 1 + (k % 4) * (w / 4), y0 = 1 + (k / 4) * (h / 2);
    text += "r" + std::to_string(k + 1) + " " + std::to_string(x0) + " " + std::to_string(y0) + " " +
            std::to_string(x0 + w / 4 - 1) + " " + std::to_string(y0 + std::max(1, h / 4) - 1) + ";";
  }
  return text;
}

// Readouts per second of the camera thread over `seconds` of real time; 0
// when a readout failed.
double readout_rate(bench::CameraRig& rig, double seconds) {
  const double scale = varox::clock::scale();
  const std::int64_t t0 = varox::clock::steady_us();
  long n = 0;
  for (;;) {
    if (!rig.image()) return 0;
    ++n;
    const double dt = static_cast<double>(varox::clock::steady_us() - t0) / scale / 1e6;
    if (dt >= seconds) return static_cast<double>(n) / dt;
  }
}

void camera_row(const Kind& k, double seconds) {
  bench::CameraRig rig(k.geometry, bench::fast_frames);
  std::string err;
  D_fct* regions = rig.cam().find_property("STATS.REGIONS");
  if (!rig.ok() || !regions ||
      !regions->read_config("\"" + regions_text(k.geometry.width, k.geometry.height) + "\"", &err) || !rig.image()) {
    std::printf("%-12s not measured: %s\n", k.label, !rig.ok() ? rig.error().c_str() : err.c_str());
    return;
  }
  double total[2] = {0, 0};
  const std::uint64_t computed0 = rig.cam().stats_frames_computed();
  constexpr int kBlocks = 6;
  for (int block = 0; block < kBlocks; ++block) {
    rig.cam().stats_on_.set_value(block % 2);
    rig.image();  // the setting takes effect with the next frame
    total[block % 2] += readout_rate(rig, seconds / kBlocks);
  }
  rig.cam().stats_on_.set_value(0);
  rig.cam().wait_stats_idle(3600LL * 1000 * 100000);
  const double off = total[0] / (kBlocks / 2), on = total[1] / (kBlocks / 2);
  const std::uint64_t computed = rig.cam().stats_frames_computed() - computed0;
  std::printf("%-12s %14.0f %14.0f %9.3f %12llu %12d\n", k.label, off, on, off > 0 ? on / off : 0.0,
              static_cast<unsigned long long>(computed), rig.cam().stats_skipped_.value());
  std::fflush(stdout);
}

}  // namespace

void camera_rate_rows(double seconds) {
  const std::string dir = "/tmp/frame_stats_bench_camera";
  std::filesystem::create_directories(dir);
  varox::LineCapture quiet(false);
  varox::Server::instance().set_data_dir(dir);
  const double scale = varox::clock::scale();
  varox::clock::set_scale(1e5);  // a frame is always ready before it is asked for
  std::printf(
      "\nCamera frames per second, statistics (8 regions and the whole frame) on against off\n"
      "(plug-in on the simulator, fast frames, a frame always ready; blocks alternate): target ratio 1\n\n");
  std::printf("%-12s %14s %14s %9s %12s %12s\n", "frame", "stats off fps", "stats on fps", "on/off", "computed",
              "skipped");
  for (const Kind& k : kKinds) camera_row(k, seconds);
  std::printf(
      "(computed/skipped: frames the statistics took and left while they were on; at these rates\n"
      " they skip what they cannot take, the camera never waits for them)\n");
  varox::clock::set_scale(scale);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
