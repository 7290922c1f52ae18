// One camera location of the plug-in brought up on the simulator in run till
// abort, for the benchmarks that time the plug-in's readout.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "eq_quorin.h"
#include "qcamsim/control.h"
#include "varox/camera_server.h"

namespace bench {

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
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

struct RigGeometry {
  qcamsim::Family family;
  int width, height;
  bool fvb;  // full vertical binning: one line of `width` pixels
};

// A benchmark row's camera: its label and geometry.
struct CameraKind {
  const char* label;
  RigGeometry geometry;
};

// The simulator switch of the rows that read as fast as the camera thread
// can: a frame is always ready.
inline void fast_frames() { qcamsim::set_fast_frames(true); }

class CameraRig {
 public:
  // `simulator_switches` runs after the simulator is reset, before bring-up.
  CameraRig(const RigGeometry& g, const std::function<void()>& simulator_switches) {
    qcamsim::reset({{g.family, 40001}});
    if (simulator_switches) simulator_switches();
    qcamsim::set_call_log_limit(4096);
    cam_ = std::make_unique<EqFctQuorin>();
    cam_->set_name("BENCH");
    configure("EXPOSURE", "0.001");
    configure("ACQ.MODE", "5");
    configure("READ.MODE", g.fvb ? "0" : "4");
    configure("HBIN", "1");
    configure("VBIN", "1");
    configure("X.START", "1");
    configure("X.END", std::to_string(g.width));
    configure("Y.START", "1");
    configure("Y.END", std::to_string(g.fvb ? 1 : g.height));
    {
      QuietStdout quiet;
      cam_->init();
    }
    // Settings a setter has applied once in this process are pushed again only
    // when requested: request them, so this camera gets them whatever an
    // earlier rig left in force.
    for (D_cam_param_int* p : {&cam_->acq_mode_, &cam_->read_mode_, &cam_->hbin_, &cam_->vbin_, &cam_->x_start_,
                               &cam_->x_end_, &cam_->y_start_, &cam_->y_end_})
      p->changed = true;
    cam_->exposure_.changed = true;
    cam_->camera_update_settings();
    ok_ = error_.empty() && cam_->camera_up.load();
    if (!ok_ && error_.empty()) error_ = "bring-up failed";
  }
  ~CameraRig() {
    cam_->camera_stop_acquisition();
    varox::Server::instance().remove_location(cam_.get());
    cam_->stop_services();
    cam_->remove_hs_prop();
    cam_->remove_vs_prop();
    cam_->remove_preamp_gain_prop();
  }
  CameraRig(const CameraRig&) = delete;
  CameraRig& operator=(const CameraRig&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  EqFctQuorin& cam() { return *cam_; }

  // Marks the rig unusable, with the reason.
  void fail(const std::string& why) {
    ok_ = false;
    if (error_.empty()) error_ = why;
  }

  // One readout handed to the location's own output thread (started with
  // camera_start_varox_output_thread()) when it waits; false when it failed.
  bool image_to_output_thread() { return !cam_->camera_save_data(nullptr); }

  // One readout, with the output thread waiting for it; false when it failed.
  bool image() {
    {
      std::lock_guard<std::mutex> lk(cam_->output_mutex);
      cam_->output_waiting = true;
      cam_->output_ready = false;
    }
    return !cam_->camera_save_data(nullptr);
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

}  // namespace bench
