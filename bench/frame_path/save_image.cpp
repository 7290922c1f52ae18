// The acquisition thread's time per frame with SAVE.IMAGE 1 against
// SAVE.IMAGE 0: the plug-in's readout (camera_save_data) on the simulator in
// run till abort with fast frames and a clock fast enough that a frame is
// always ready, so a readout is one copy from memory not in cache plus what
// the hand-over costs. The two settings alternate in blocks so that a change
// of the machine's load meets both alike.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/camera_rig.h"
#include "eq_quorin.h"
#include "measure.h"
#include "qcamsim/control.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace frame_path {
namespace {

using Kind = bench::CameraKind;

const Kind kKinds[] = {
    {"512x512", {qcamsim::Family::exa_ultra, 512, 512, false}},
    {"1024x1024", {qcamsim::Family::exa, 1024, 1024, false}},
    {"128x128 region", {qcamsim::Family::exa_ultra, 128, 128, false}},
    {"FVB 1024", {qcamsim::Family::exa, 1024, 1, true}},
};

// The camera location of one kind on the simulator's fast frames.
class Rig : public bench::CameraRig {
 public:
  explicit Rig(const Kind& k) : bench::CameraRig(k.geometry, bench::fast_frames) {}

  // One readout, with the output thread waiting for it; its time in us (< 0: failed).
  double timed_image() {
    const std::int64_t t0 = varox::clock::steady_us();
    const bool ok = image();
    const auto us = static_cast<double>(varox::clock::steady_us() - t0) / varox::clock::scale();
    return ok ? us : -1;
  }
};

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

}  // namespace

void save_image_rows(int frames) {
  const std::string dir = "/tmp/frame_path_bench_save";
  remove_tree(dir);
  std::filesystem::create_directories(dir);
  varox::LineCapture quiet(echo_lines());
  varox::Server::instance().set_data_dir(dir);
  const double scale = varox::clock::scale();
  varox::clock::set_scale(1e5);  // a frame is always ready before it is asked for
  std::printf("\nAcquisition thread time per frame, SAVE.IMAGE 1 against 0 (plug-in on the simulator, fast\n"
              "frames, a frame always ready; blocks of each setting alternate): target within 10 %%\n\n");
  std::printf("%-16s %8s %12s %12s %9s %12s %12s %9s %9s %9s\n", "frames", "count", "SAVE 0 mean", "SAVE 1 mean",
              "mean 1/0", "SAVE 0 p50", "SAVE 1 p50", "p50 1/0", "written", "dropped");
  const int per_block = std::max(10, std::min(frames, 4000) / 8);
  for (const Kind& k : kKinds) {
    Rig rig(k);
    if (!rig.ok() || rig.timed_image() < 0) {
      std::printf("%-16s not measured: %s\n", k.label, rig.ok() ? "the series did not start" : rig.error().c_str());
      continue;
    }
    std::vector<double> t[2];
    int failed = 0;
    const int w0 = rig.cam().frames_written_.value(), d0 = rig.cam().frames_dropped_.value();
    for (int block = 0; block < 8; ++block) {
      const int save = block % 2;
      rig.cam().save_files_.set_value(save);
      for (int i = 0; i < per_block + 20; ++i) {
        const double us = rig.timed_image();
        if (us < 0) {
          ++failed;
          continue;
        }
        if (i >= 20) t[save].push_back(us);  // the first frames after a switch settle the writer
      }
    }
    rig.cam().save_files_.set_value(0);
    rig.cam().wait_files_written(3600LL * 1000 * 100000);
    const double m0 = mean(t[0]), m1 = mean(t[1]);
    const double p0 = percentile(t[0], 0.5), p1 = percentile(t[1], 0.5);
    std::printf("%-16s %8zu %9.1f us %9.1f us %9.3f %9.1f us %9.1f us %9.3f %9d %9d%s\n", k.label,
                t[0].size() + t[1].size(), m0, m1, m0 > 0 ? m1 / m0 : 0.0, p0, p1, p0 > 0 ? p1 / p0 : 0.0,
                rig.cam().frames_written_.value() - w0, rig.cam().frames_dropped_.value() - d0,
                failed ? "  (readouts failed)" : "");
    std::fflush(stdout);
    remove_tree(dir + "/BENCH");
  }
  std::printf("(written/dropped: the writer runs beside the readouts at their full rate, so it drops what it\n"
              " cannot take; the hand-over never waits for it)\n");
  varox::clock::set_scale(scale);
  remove_tree(dir);
}

}  // namespace frame_path
