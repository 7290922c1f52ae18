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

// Waits of a series for one image: one may report the frame already read.
constexpr int kSeriesWaits = 3;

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

// One image: the settings it is taken with (read once, at its start), its
// geometry and the buffer it is read into.
struct EqFctQuorin::Readout {
  int read_mode = 0, acq_mode = 0;
  int x_start = 0, x_end = 0, y_start = 0, y_end = 0, hbin = 0, vbin = 0;
  int save_image = 0, save_rois = 0;
  float exposure = 0.0f;
  bool tabort = false;
  bool calib = false;  // this image becomes the background
  int trig = 0, to_daq = 0;
  bool dbg_lines = false;
  timeval start{};  // start of the wait for the image

  bool one_line = false;
  std::int64_t n = 0;  // pixels to read (64 bits: the region comes from clients and files)
  int width = 0, height = 0;
  std::uint16_t* buf = nullptr;
  std::size_t capacity = 0;  // bytes of buf
};

bool EqFctQuorin::camera_save_data(img_header*) {
  Readout r;
  r.read_mode = read_mode_.value();
  r.acq_mode = acq_mode_.value();
  r.x_start = x_start_.value(), r.x_end = x_end_.value();
  r.y_start = y_start_.value(), r.y_end = y_end_.value();
  r.hbin = hbin_.value(), r.vbin = vbin_.value();
  r.save_image = save_image_.value(), r.save_rois = save_rois_.value();
  r.exposure = exposure_.value();
  r.tabort = r.acq_mode == CAM_AMODE_TABORT;
  r.calib = take_background_request();
  r.trig = trigger_mode_.value();
  r.to_daq = ext_trigger_option_.value();
  const int dbg = debug_level.value();
  r.dbg_lines = dbg == -3 || dbg == -2;
  camera_reset_ev_param();

  if (wait_for_image(r)) return true;
  // A series spends its cycle waiting for the frame, after the request was
  // looked at: a request made during the wait is served by the frame it
  // brought, as by any next image. Left to the settings cycle, it would stop
  // the series for a dedicated full-frame exposure between two frames.
  if (r.tabort && !r.calib) r.calib = take_background_request();

  // The image is available.
  camera_set_ready_flag();
  if (!(r.trig != 0 && r.to_daq != 0)) camera_set_ev_num(true);
  timeval now{};
  varox::clock::gettimeofday(&now);
  const double diff = ms_between(r.start, now);
  if (new_maximum(save_diff_old, diff)) say("save_data() in %f ms", diff);

  set_geometry(r);
  if (r.tabort ? read_series_frame(r) : read_pixels(r)) return true;
  // Written when it changes: a geometry that stays costs a frame nothing.
  if (pixel_count_.value() != r.n) pixel_count_.set_value(static_cast<int>(r.n));
  image_width = r.width;
  image_height = r.height;

  if (r.calib) keep_as_background(r);
  camera_store_calib_image();
  camera_load_calib_image();
  deliver_image(r);
  publish_image_status();
  return false;
}

// The status after an image: normally the success that the previous image
// left published, which is then not written again (a frame costs no property
// write and no change event for an unchanged code). Any other code, or one
// another writer of ERROR.CODE has replaced, goes through cam_error_set().
void EqFctQuorin::publish_image_status() {
  const int code = sdk_ret.load();
  if (code == status_shown.load() && code == error_code_.value()) return;
  cam_error_set();
}

// A pending background request makes this image the background; true then.
bool EqFctQuorin::take_background_request() {
  if (!pending(make_calib_)) return false;
  const int req = make_calib_.new_val.load();
  if (req > 0) {
    accept(make_calib_, req);
    calib_done_.set_value(0);
    return true;
  }
  make_calib_.new_val = 0;
  accept(make_calib_, 0);
  return false;
}

// Acquisition stopped and the image counted as skipped.
void EqFctQuorin::skip_event() {
  camera_stop_acquisition();
  skipped_events_.set_value(skipped_events_.value() + 1);
}

// Until the image is there: a run-till-abort series waits for its next frame,
// an idle camera is started and waited for. True (printed, acquisition
// stopped) when there is no image.
bool EqFctQuorin::wait_for_image(Readout& r) {
  int camsts = 0;
  if (camera_status(&camsts)) {
    say("save_data(): Failed to get status");
    camera_stop_acquisition();
    return true;
  }
  if (camsts == QCAM_ACQUIRING) {
    if (!r.tabort) {
      skip_event();
      say("save_data(): Wrong status: %d, Event skipped", camsts);
      return true;
    }
    varox::clock::gettimeofday(&r.start);
    return wait_for_frame();
  }
  if (camsts == QCAM_IDLE) return expose(r);
  skip_event();
  say("save_data(): Unexpected status: %d Event skipped", camsts);
  return true;
}

bool EqFctQuorin::expose(Readout& r) {
  if (camera_start_acquisition()) {
    // No exposure was started: nothing to wait for and no image taken.
    camera_stop_acquisition();
    return true;
  }
  lost_frames_series_started();
  varox::clock::gettimeofday(&r.start);
  if (r.dbg_lines) say("Acq.Started");
  int camsts = 0;
  if (camera_status(&camsts)) {
    say("save_data(): Failed to get status");
    camera_stop_acquisition();
    return true;
  }
  varox::clock::gettimeofday(&r.start);
  if (r.tabort) return wait_for_frame();
  return poll_until_idle(r, camsts);
}

// The next frame of a run-till-abort series. A wait that ends without one
// (cancelled, no new data, the camera gone) is no image: reading then would
// deliver the previous frame again. Nor is a wait that reports a frame
// already read: the next wait is for a new one. True (printed) then.
bool EqFctQuorin::wait_for_frame() {
  for (int waits = 1;; ++waits) {
    const int ret = (int)WaitForAcquisition();
    if (ret != QCAM_SUCCESS) {
      sdk_ret = ret;
      say("save_data(): No new image (TABORT): Error: %s", cam_error_set());
      return true;
    }
    if (!frame_already_read()) return false;
    if (waits == kSeriesWaits) {
      say("save_data(): No new image (TABORT): %d waits reported no frame after frame %lld of the series", waits,
          static_cast<long long>(lost_frames.counted));
      return true;
    }
  }
}

// Polls the status every 10 ms until the exposure has ended, within the
// time-out: ten times the exposure from one second on, else a loop count.
bool EqFctQuorin::poll_until_idle(const Readout& r, int camsts) {
  const int max_loops = r.acq_mode == CAM_AMODE_ACCUM ? 6000 : 1200;
  const double exposure_cur = r.exposure >= 1.0f ? 10.0 * r.exposure : 0.0;
  int loops = 0;
  while (camsts == QCAM_ACQUIRING) {
    if (r.dbg_lines) say("save_data(): Waiting for data: Status : %d ", camsts);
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
    const double took = seconds_since(r.start);
    if ((exposure_cur == 0.0 && loops >= max_loops) || (exposure_cur > 0.0 && took > exposure_cur)) {
      say("save_data(): Too long acquiring image, aborting acquisition... loops: %d exposure_cur: %f "
          "took: %5.2f sec",
          loops, exposure_cur, took);
      skip_event();
      return true;
    }
    varox::clock::sleep_ms(10);
  }
  if (r.dbg_lines) say("Waiting for data: Final Status: %d ", camsts);
  if (camsts != QCAM_IDLE) {
    skip_event();
    say("save_data(): Wrong status: %d, event skipped", camsts);
    return true;
  }
  return false;
}

// Pixels and size of the image: one line of the sensor width in the
// one-line read modes, else the binned region.
void EqFctQuorin::set_geometry(Readout& r) const {
  r.one_line = one_line_mode(r.read_mode);
  if (r.one_line) {
    r.n = detector_width;
    r.width = r.n;
    r.height = 1;
    return;
  }
  const std::int64_t actx = std::int64_t{r.x_end} - r.x_start + 1, acty = std::int64_t{r.y_end} - r.y_start + 1;
  if (r.hbin > 0 && r.vbin > 0 && actx > 0 && acty > 0) {
    r.n = actx * acty / r.vbin / r.hbin;
    r.width = static_cast<int>(actx / r.hbin);
    r.height = static_cast<int>(acty / r.vbin);
  }
}

// The readout buffer and its size. The host replaces buffers under
// output_mutex (and keeps the old ones) and counts the replacements: a
// snapshot taken under it stays valid for an image, and is taken again only
// once the count moved. Kept per thread (the readout runs on the
// acquisition thread, a background exposure may run on the update thread).
void EqFctQuorin::take_readout_buffer(Readout& r) {
  struct Snapshot {
    const EqFctQuorin* owner = nullptr;
    std::uint64_t generation = 0;
    std::uint16_t* buf = nullptr;
    std::size_t capacity = 0;
  };
  thread_local Snapshot snap;
  if (snap.owner != this || snap.generation != buffers_generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(output_mutex);
    snap = {this, buffers_generation.load(std::memory_order_relaxed), image_buf, buffer_bytes};
  }
  r.buf = snap.buf;
  r.capacity = snap.capacity;
}

// The SDK writes n pixels into the readout buffer: never more than it holds.
bool EqFctQuorin::read_pixels(Readout& r) {
  take_readout_buffer(r);
  const std::size_t capacity_px = r.capacity / sizeof(std::uint16_t);
  const auto n = static_cast<std::uint32_t>(r.n);
  int ret;
  if (r.buf == nullptr || r.n < 1 || static_cast<std::uint64_t>(r.n) > capacity_px) {
    ret = QCAM_ERROR_BUFFSIZE;
    say("save_data(): the image (columns %d..%d, rows %d..%d, binning %d x %d) has %lld pixels, the readout "
        "buffer holds %zu",
        r.x_start, r.x_end, r.y_start, r.y_end, r.hbin, r.vbin, static_cast<long long>(r.n), capacity_px);
  } else {
    ret = (int)(r.tabort ? GetMostRecentImage16(r.buf, n) : GetAcquiredData16(r.buf, n));
  }
  sdk_ret.store(ret, std::memory_order_release);  // no fence behind the copy of the pixels
  if (ret == QCAM_SUCCESS) return false;
  char* t = cam_error_set();
  const char* line = r.tabort     ? "save_data(): Failed to copy image (TABORT) of size %lld: Error: %s "
                     : r.one_line ? "save_data(): Failed to copy image of size %lld: Error: %s "
                                  : "save_data(): Failed to copy image16 of size %lld: Error: %s ";
  say(line, static_cast<long long>(r.n), t);
  return true;
}

void EqFctQuorin::keep_as_background(const Readout& r) {
  if (r.to_daq == 0) {
    std::lock_guard<std::mutex> lk(output_mutex);
    bounded_copy(image_copy_buf, r.buf, image_bytes(r.width, r.height, kPixelBytes),
                 std::min(r.capacity, buffer_bytes));
  }
  camera_set_calib_image(r.width, r.height, bytes_per_pixel, r.buf);
  make_calib_.new_val = 0;
  accept(make_calib_, 0);
  calib_done_.set_value(1);
}

// Without a sender location or with the internal trigger: files when asked,
// and the image handed to the output thread when it waits for one.
void EqFctQuorin::deliver_image(const Readout& r) {
  EqFct* const sender = bcam_base::sender_loc.load();
  if (!(r.trig == 0 || sender == nullptr)) return;
  if (sender == nullptr && bcam_base::fd_iptimer.load() <= 0) interrupt_usr1(1);
  if (r.save_image != 0) {
    const int ret = camera_write_image_to_file(r.width, r.height, kPixelBytes, r.buf, nullptr);
    if (ret != 0) say("save_data(): Failed to create file ret:%d", ret);
  }
  if (r.save_rois != 0) {
    const int ret = camera_write_rois_to_file(nullptr);
    if (ret != 0) say("save_data(): Failed to create ROI file(s) ret:%d", ret);
  }
  std::lock_guard<std::mutex> lk(output_mutex);
  if (!output_waiting) return;
  const std::size_t bytes = image_bytes(r.width, r.height, bytes_per_pixel);
  const std::size_t limit = std::min(r.capacity, buffer_bytes);
  bounded_copy(output_buf, r.buf, bytes, limit);
  bounded_copy(image_copy_buf, r.buf, bytes, limit);
  output_width = r.width;
  output_height = r.height;
  output_reserved = 0;
  output_is_spectrum = r.one_line;
  output_waiting = false;
  output_ready = true;
  output_cond.notify_all();
}

bool EqFctQuorin::camera_get_size(int* wd, int* ht) {
  int w = 0, h = 0;
  if ((sdk_ret = (int)GetDetector(&w, &h)) != QCAM_SUCCESS) {
    say_with_status("get_size(): Failed to get image size: Error: ");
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
  // A region asked for before the size was known (a configuration written
  // for a larger sensor) is limited to this sensor, as configured values are
  // limited to their bounds: the camera could not read it out.
  for (D_cam_param_int* p : {&x_start_, &x_end_, &y_start_, &y_end_}) {
    const int asked = p->new_val.load();
    const int limited = std::clamp(asked, p->get_min(), p->get_max());
    if (limited == asked) continue;
    say("get_size(): %s %d is outside the sensor (%d x %d): %d asked", p->name().c_str(), asked, w, h, limited);
    p->new_val = limited;
    p->changed = true;
  }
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
