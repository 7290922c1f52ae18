// Reading one image into the host's buffers and handing it to the output thread.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "eq_quorin.h"
#include "varox/clock.h"

namespace {

double ms_between(const timeval& a, const timeval& b) {
  return static_cast<double>((static_cast<long long>(b.tv_sec) * 1000000 + b.tv_usec) -
                             (static_cast<long long>(a.tv_sec) * 1000000 + a.tv_usec)) /
         1000.0;
}

double seconds_since(const timeval& start) {
  timeval now{};
  varox::clock::gettimeofday(&now);
  return ms_between(start, now) / 1000.0;
}

// Raises `slot` to `value` when that is a new maximum; true when it was one.
bool new_maximum(std::atomic<double>& slot, double value) {
  double old = slot.load();
  while (value > old) {
    if (slot.compare_exchange_weak(old, value)) return true;
  }
  return false;
}

// Longest readout seen so far (ms).
std::atomic<double> save_diff_old{0.0};

// The readout always delivers 16-bit pixels, whatever the digitisation depth.
constexpr int kPixelBytes = 2;

bool one_line_mode(int read_mode) { return read_mode == CAM_RMODE_FVB || read_mode == CAM_RMODE_STRACK; }

// Copies `bytes` bytes, at most `capacity` of them.
void bounded_copy(void* dst, const void* src, std::size_t bytes, std::size_t capacity) {
  if (dst == nullptr || src == nullptr) return;
  std::memcpy(dst, src, std::min(bytes, capacity));
}

std::size_t image_bytes(int width, int height, int bpp) {
  if (width <= 0 || height <= 0 || bpp <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bpp);
}

}  // namespace

bool EqFctQuorin::camera_save_data(img_header*) {
  // Settings of this image.
  const int read_mode = read_mode_.value();
  const int acq_mode = acq_mode_.value();
  const int x_start = x_start_.value(), x_end = x_end_.value();
  const int y_start = y_start_.value(), y_end = y_end_.value();
  const int hbin = hbin_.value(), vbin = vbin_.value();
  const int save_image = save_image_.value(), save_rois = save_rois_.value();
  const float exposure = exposure_.value();
  const bool tabort = acq_mode == CAM_AMODE_TABORT;

  // A pending background request makes this image the background.
  bool calib_flag = false;
  if (pending(make_calib_)) {
    const int req = make_calib_.new_val.load();
    if (req > 0) {
      accept(make_calib_, req);
      calib_done_.set_value(0);
      calib_flag = true;
    } else {
      make_calib_.new_val = 0;
      accept(make_calib_, 0);
    }
  }

  const int trig = trigger_mode_.value();
  const int to_daq = ext_trigger_option_.value();
  const int dbg = debug_level.value();
  const bool dbg_lines = dbg == -3 || dbg == -2;
  camera_reset_ev_param();

  int camsts = 0;
  if (camera_status(&camsts)) {
    say("save_data(): Failed to get status");
    camera_stop_acquisition();
    return true;
  }

  timeval start{};
  if (camsts == QCAM_ACQUIRING) {
    if (!tabort) {
      camera_stop_acquisition();
      skipped_events_.set_value(skipped_events_.value() + 1);
      say("save_data(): Wrong status: %d, Event skipped", camsts);
      return true;
    }
    // Run till abort: the series runs, wait for its next frame.
    varox::clock::gettimeofday(&start);
    WaitForAcquisition();
  } else if (camsts == QCAM_IDLE) {
    if (camera_start_acquisition()) {
      // No exposure was started: nothing to wait for and no image taken.
      camera_stop_acquisition();
      return true;
    }
    varox::clock::gettimeofday(&start);
    if (dbg_lines) say("Acq.Started");
    int loops = 0;
    if (camera_status(&camsts)) {
      say("save_data(): Failed to get status");
      camera_stop_acquisition();
      return true;
    }
    const int max_loops = acq_mode == CAM_AMODE_ACCUM ? 6000 : 1200;
    const double exposure_cur = exposure >= 1.0f ? 10.0 * exposure : 0.0;
    varox::clock::gettimeofday(&start);
    if (tabort) {
      WaitForAcquisition();
    } else {
      while (camsts == QCAM_ACQUIRING) {
        if (dbg_lines) say("save_data(): Waiting for data: Status : %d ", camsts);
        if (camera_status(&camsts)) {
          say("save_data(): Failed to get status (loop)");
          camera_stop_acquisition();
          return true;
        }
        if (cancel_.value() != 0) {
          say("save_data(): Forced cancelation");
          cancel_.set_value(0);
          camera_stop_acquisition();
          return true;
        }
        ++loops;
        const double took = seconds_since(start);
        if ((exposure_cur == 0.0 && loops >= max_loops) || (exposure_cur > 0.0 && took > exposure_cur)) {
          say("save_data(): Too long acquiring image, aborting acquisition... loops: %d exposure_cur: %f "
              "took: %5.2f sec",
              loops, exposure_cur, took);
          camera_stop_acquisition();
          skipped_events_.set_value(skipped_events_.value() + 1);
          return true;
        }
        varox::clock::sleep_ms(10);
      }
      if (dbg_lines) say("Waiting for data: Final Status: %d ", camsts);
      if (camsts != QCAM_IDLE) {
        camera_stop_acquisition();
        skipped_events_.set_value(skipped_events_.value() + 1);
        say("save_data(): Wrong status: %d, event skipped", camsts);
        return true;
      }
    }
  } else {
    camera_stop_acquisition();
    skipped_events_.set_value(skipped_events_.value() + 1);
    say("save_data(): Unexpected status: %d Event skipped", camsts);
    return true;
  }

  // The image is available.
  camera_set_ready_flag();
  if (!(trig != 0 && to_daq != 0)) camera_set_ev_num(true);

  timeval now{};
  varox::clock::gettimeofday(&now);
  const double diff = ms_between(start, now);
  if (new_maximum(save_diff_old, diff)) say("save_data() in %f ms", diff);

  const bool one_line = one_line_mode(read_mode);
  int n = 0, width = 0, height = 0;
  if (one_line) {
    n = detector_width;
    width = n;
    height = 1;
  } else {
    const int actx = x_end - x_start + 1, acty = y_end - y_start + 1;
    if (hbin > 0 && vbin > 0 && actx > 0 && acty > 0) {
      n = actx * acty / vbin / hbin;
      width = actx / hbin;
      height = acty / vbin;
    }
  }

  // The SDK writes n pixels into the readout buffer: never more than it holds.
  // The host replaces buffers under output_mutex (and keeps the old ones), so
  // a snapshot taken under it stays valid for this image.
  std::uint16_t* buf = nullptr;
  std::size_t capacity = 0;
  {
    std::lock_guard<std::mutex> lk(output_mutex);
    buf = image_buf;
    capacity = buffer_bytes;
  }
  const std::size_t capacity_px = capacity / sizeof(std::uint16_t);
  int r;
  if (buf == nullptr || n < 1 || static_cast<std::size_t>(n) > capacity_px)
    r = QCAM_ERROR_BUFFSIZE;
  else
    r = (int)(tabort ? GetMostRecentImage16(buf, static_cast<std::uint32_t>(n))
                     : GetAcquiredData16(buf, static_cast<std::uint32_t>(n)));
  sdk_ret = r;
  if (r != QCAM_SUCCESS) {
    char* t = cam_error_set();
    if (tabort)
      say("save_data(): Failed to copy image (TABORT) of size %d: Error: %s ", n, t);
    else if (one_line)
      say("save_data(): Failed to copy image of size %d: Error: %s ", n, t);
    else
      say("save_data(): Failed to copy image16 of size %d: Error: %s ", n, t);
    return true;
  }
  pixel_count_.set_value(n);
  image_width = width;
  image_height = height;

  if (calib_flag) {
    if (to_daq == 0) {
      std::lock_guard<std::mutex> lk(output_mutex);
      bounded_copy(image_copy_buf, buf, image_bytes(width, height, kPixelBytes), std::min(capacity, buffer_bytes));
    }
    camera_set_calib_image(width, height, bytes_per_pixel, buf);
    make_calib_.new_val = 0;
    accept(make_calib_, 0);
    calib_done_.set_value(1);
  }
  camera_store_calib_image();
  camera_load_calib_image();

  EqFct* const sender = bcam_base::sender_loc.load();
  if (trig == 0 || sender == nullptr) {
    if (sender == nullptr && bcam_base::fd_iptimer.load() <= 0) interrupt_usr1(1);
    if (save_image != 0) {
      const int ret = camera_write_image_to_file(width, height, kPixelBytes, buf, nullptr);
      if (ret != 0) say("save_data(): Failed to create file ret:%d", ret);
    }
    if (save_rois != 0) {
      const int ret = camera_write_rois_to_file(nullptr);
      if (ret != 0) say("save_data(): Failed to create ROI file(s) ret:%d", ret);
    }
    std::lock_guard<std::mutex> lk(output_mutex);
    if (output_waiting) {
      const std::size_t bytes = image_bytes(width, height, bytes_per_pixel);
      const std::size_t limit = std::min(capacity, buffer_bytes);
      bounded_copy(output_buf, buf, bytes, limit);
      bounded_copy(image_copy_buf, buf, bytes, limit);
      output_width = width;
      output_height = height;
      output_reserved = 0;
      output_is_spectrum = one_line;
      output_waiting = false;
      output_ready = true;
      output_cond.notify_all();
    }
  }
  cam_error_set();
  return false;
}

bool EqFctQuorin::camera_get_size(int* wd, int* ht) {
  int w = 0, h = 0;
  if ((sdk_ret = (int)GetDetector(&w, &h)) != QCAM_SUCCESS) {
    char* t = cam_error_set();
    say("get_size(): Failed to get image size: Error: %s", t);
    return true;
  }
  detector_width = w;
  detector_height = h;
  x_start_.set_min(1);
  x_start_.set_max(w - 1);
  x_end_.set_min(1);
  x_end_.set_max(w);
  y_start_.set_min(1);
  y_start_.set_max(h - 1);
  y_end_.set_min(1);
  y_end_.set_max(h);
  if (h == 1) {
    y_end_.set_value(1);
    y_end_.reset_new_val();
  }
  say("get_size(): yend is set %d", y_end_.value());
  if (wd != nullptr) *wd = w;
  if (ht != nullptr) *ht = h;
  cam_error_set();
  return false;
}

bool EqFctQuorin::camera_set_image_header(mirb_image_ext_frame_head* hd) {
  if (hd == nullptr) return true;
  hd->source_format = 0;
  hd->image_format = 0;
  hd->scale_x = image_scale_x_on.value() != 0 ? image_scale_x.value() : -1.0f;
  hd->scale_y = image_scale_y_on.value() != 0 ? image_scale_y.value() : -1.0f;
  hd->image_rotation = 0.0f;
  hd->image_flags = 18;
  return false;
}

bool EqFctQuorin::camera_bkg_subst_on() {
  static std::atomic<bool> first{true};
  if (!gate(first, bkg_subst_)) return false;
  const int req = bkg_subst_.new_val.load();
  bkg_subst_enabled = req != 0;
  accept(bkg_subst_, req);
  bkg_subst_str.set(req != 0 ? "On" : "Off");
  return false;
}

bool EqFctQuorin::camera_bkg_subst_off() { return camera_bkg_subst_on(); }
