// A minimal camera location on the camera base, for the host-service tests:
// bring-up only creates the buffers, and deliver() hands an image over the
// way a camera class does after a readout.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/eq_data.h"

namespace fake {

class FakeCamera : public bcam_base {
 public:
  explicit FakeCamera(const std::string& name = "FAKE", int width = 8, int height = 4)
      : width_(width), height_(height) {
    set_name(name);
    // Tests hand images over to be written, as a camera class does with SAVE.IMAGE 1.
    save_files_.set_value(1);
    // As a camera class declares its properties for the layers above it.
    static constexpr varox::PropertyDeclaration kDeclared[] = {
        {"EXPOSURE", {"s", "acquisition", true, 0, 0, "exposure_s", varox::MetaType::number}}};
    varox::declare_properties(*this, kDeclared);
  }
  // As an owner must: out of the server's table (services stopped) before the
  // camera class goes.
  ~FakeCamera() override {
    varox::Server::instance().remove_location(this);
    stop_services();
  }

  int fct_code() override { return 9999; }

  // The part of a camera's periodic update that uses the host services.
  void update() override {
    ++updates;
    {
      std::lock_guard<std::mutex> lk(times_mx);
      update_times.push_back(varox::clock::steady_us());
    }
    if (g_sts.online() && camera_up)
      camera_start_varox_output_thread();
    else if (!camera_up)
      do_auto_recovery();
  }

  void online() override {
    ++online_calls;
    {
      std::lock_guard<std::mutex> lk(times_mx);
      online_times.push_back(varox::clock::steady_us());
    }
    if (g_sts.online()) return;
    if (fail_bringup || camera_create_all_buffers(width_, height_, 2)) {
      g_sts.online(false);
      return;
    }
    camera_up = true;
    g_sts.online(true);
  }

  // Takes the camera down the way the shutdown sequence ends.
  void go_down() {
    camera_up = false;
    g_sts.online(false);
  }

  // One image read out and handed over: true when the output thread took it.
  bool deliver(const std::vector<std::uint16_t>& px, int w, int h, bool spectrum = false) {
    read_out(px, w, h);
    return hand_to_output(w, h, spectrum);
  }
  // The same, with the image handed to the file service first, as a camera
  // class does while the host asks for every frame.
  bool deliver_to_files_and_output(const std::vector<std::uint16_t>& px, int w, int h) {
    read_out(px, w, h);
    if (camera_write_image_to_file(w, h, 2, image_buf, nullptr) != 0) return false;
    return hand_to_output(w, h, false);
  }
  // The readout of an image into the readout buffer.
  void read_out(const std::vector<std::uint16_t>& px, int w, int h) {
    frame_counter_.set_value(frame_counter_.value() + 1);
    camera_reset_ev_param();
    std::memcpy(image_buf, px.data(), px.size() * sizeof(std::uint16_t));
    image_width = w;
    image_height = h;
    camera_set_ready_flag();
    camera_set_ev_num(true);
  }
  // The image read out last handed to the output thread when it waits.
  bool hand_to_output(int w, int h, bool spectrum) {
    std::lock_guard<std::mutex> lk(output_mutex);
    if (!output_waiting) return false;
    const std::size_t bytes = static_cast<std::size_t>(w) * h * sizeof(std::uint16_t);
    std::memcpy(output_buf, image_buf, bytes < buffer_bytes ? bytes : buffer_bytes);
    std::memcpy(image_copy_buf, image_buf, bytes < buffer_bytes ? bytes : buffer_bytes);
    output_width = w;
    output_height = h;
    output_reserved = 0;
    output_is_spectrum = spectrum;
    output_waiting = false;
    output_ready = true;
    output_cond.notify_one();
    return true;
  }

  bool output_is_waiting() {
    std::lock_guard<std::mutex> lk(output_mutex);
    return output_waiting;
  }

  // ---- the camera operations (not used by the host services) ----
  bool camera_select(bool) override { return false; }
  bool camera_init() override { return false; }
  bool is_trigger_mode_available() override { return false; }
  bool camera_start_acquisition() override { return false; }
  bool camera_stop_acquisition() override { return false; }
  bool camera_bkg_subst_on() override { return false; }
  bool camera_bkg_subst_off() override { return false; }
  bool camera_set_image_header(mirb_image_ext_frame_head* hd) override {
    if (!hd) return true;
    ++header_calls;
    hd->image_flags = 18;
    hd->scale_x = -1.0f;
    return false;
  }
  bool camera_status(int* sts) override {
    if (sts) *sts = 20073;
    return false;
  }
  bool camera_is_image_ready(bool) override { return false; }
  bool camera_get_size(int* wd, int* ht) override {
    if (wd) *wd = width_;
    if (ht) *ht = height_;
    return false;
  }
  int camera_get_ebit() override { return 16; }
  char* cam_error_set() override { return err_; }
  bool camera_save_data(img_header*) override { return false; }
  int camera_get_max_size() override { return width_ * height_ * 2; }
  bool camera_start_thread() override { return false; }
  bool stop_camera_thread() override { return false; }
  int camera_update_settings() override { return 0; }
  int find_cameras_of_type(int) override { return 0; }

  D_cam_param_float exposure_{"EXPOSURE exposure in sec", 0.0f, 600.0f, this};

  std::atomic<int> updates{0}, online_calls{0}, header_calls{0};
  std::atomic<bool> fail_bringup{false};
  std::mutex times_mx;
  std::vector<std::int64_t> update_times, online_times;

 private:
  int width_, height_;
  char err_[8] = "OK";
};

// Polls `cond` until it holds or `clock_ms` of clock time have passed.
inline bool eventually(const std::function<bool()>& cond, std::int64_t clock_ms = 3600 * 1000) {
  const std::int64_t end = varox::clock::steady_us() + clock_ms * 1000;
  while (!cond()) {
    if (varox::clock::steady_us() > end) return cond();
    varox::clock::sleep_ms(20);
  }
  return true;
}

// A client's write of `text` to the property `p` of `cam`: the error code (0
// when accepted), and in `why` the reason of a refusal.
inline int client_write(D_fct& p, const std::string& text, EqFct* cam, std::string* why = nullptr) {
  EqData in, out;
  in.set_string(text);
  p.set(nullptr, &in, &out, cam);
  if (why) *why = out.error() ? out.get_string() : "";
  return out.error();
}

// A fresh data directory for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/varox_cam_test_XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fake
