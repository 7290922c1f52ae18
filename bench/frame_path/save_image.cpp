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

#include "eq_quorin.h"
#include "measure.h"
#include "qcamsim/control.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace frame_path {
namespace {

struct Kind {
  const char* label;
  qcamsim::Family family;
  int width, height;
  bool fvb;
};

const Kind kKinds[] = {
    {"512x512", qcamsim::Family::exa_ultra, 512, 512, false},
    {"1024x1024", qcamsim::Family::exa, 1024, 1024, false},
    {"128x128 region", qcamsim::Family::exa_ultra, 128, 128, false},
    {"FVB 1024", qcamsim::Family::exa, 1024, 1, true},
};

// Standard output silenced while the location prints its capability report.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

// One camera location brought up on the simulator, in run till abort.
class Rig {
 public:
  explicit Rig(const Kind& k) {
    qcamsim::reset({{k.family, 40001}});
    qcamsim::set_fast_frames(true);
    qcamsim::set_call_log_limit(4096);
    cam_ = std::make_unique<EqFctQuorin>();
    cam_->set_name("BENCH");
    configure("EXPOSURE", "0.001");
    configure("ACQ.MODE", "5");
    configure("READ.MODE", k.fvb ? "0" : "4");
    configure("HBIN", "1");
    configure("VBIN", "1");
    configure("X.START", "1");
    configure("X.END", std::to_string(k.width));
    configure("Y.START", "1");
    configure("Y.END", std::to_string(k.fvb ? 1 : k.height));
    {
      QuietStdout quiet;
      cam_->init();
    }
    // Settings a setter applied once in this process are pushed again only
    // when requested: request them, whatever an earlier rig left in force.
    for (D_cam_param_int* p : {&cam_->acq_mode_, &cam_->read_mode_, &cam_->hbin_, &cam_->vbin_, &cam_->x_start_,
                               &cam_->x_end_, &cam_->y_start_, &cam_->y_end_})
      p->changed = true;
    cam_->exposure_.changed = true;
    cam_->camera_update_settings();
    ok_ = error_.empty() && cam_->camera_up.load();
    if (!ok_ && error_.empty()) error_ = "bring-up failed";
  }
  ~Rig() {
    cam_->camera_stop_acquisition();
    varox::Server::instance().remove_location(cam_.get());
    cam_->stop_services();
    cam_->remove_hs_prop();
    cam_->remove_vs_prop();
    cam_->remove_preamp_gain_prop();
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  EqFctQuorin& cam() { return *cam_; }

  // One readout, with the output thread waiting for it; its time in us (< 0: failed).
  double image() {
    {
      std::lock_guard<std::mutex> lk(cam_->output_mutex);
      cam_->output_waiting = true;
      cam_->output_ready = false;
    }
    const std::int64_t t0 = varox::clock::steady_us();
    const bool failed = cam_->camera_save_data(nullptr);
    const auto us = static_cast<double>(varox::clock::steady_us() - t0) / varox::clock::scale();
    return failed ? -1 : us;
  }

 private:
  void configure(const std::string& name, const std::string& text) {
    D_fct* p = cam_->find_property(name);
    std::string err;
    if (p == nullptr || !p->read_config(text, &err)) error_ = name + " = " + text + ": " + err;
  }

  std::unique_ptr<EqFctQuorin> cam_;
  bool ok_ = false;
  std::string error_;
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
    if (!rig.ok() || rig.image() < 0) {
      std::printf("%-16s not measured: %s\n", k.label, rig.ok() ? "the series did not start" : rig.error().c_str());
      continue;
    }
    std::vector<double> t[2];
    int failed = 0;
    const int w0 = rig.cam().frames_written_.value(), d0 = rig.cam().frames_dropped_.value();
    for (int block = 0; block < 8; ++block) {
      const int save = block % 2;
      rig.cam().save_image_.set_value(save);
      for (int i = 0; i < per_block + 20; ++i) {
        const double us = rig.image();
        if (us < 0) {
          ++failed;
          continue;
        }
        if (i >= 20) t[save].push_back(us);  // the first frames after a switch settle the writer
      }
    }
    rig.cam().save_image_.set_value(0);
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
