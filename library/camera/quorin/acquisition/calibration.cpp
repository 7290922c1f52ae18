// Background (calibration) image taken with a dedicated exposure while the
// camera is not acquiring.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "eq_quorin.h"
#include "varox/clock.h"

namespace {

// Settings the background exposure changes, as they were in force before it.
struct Saved {
  int gate_mode = 0;
  IIII shutter{};
  int acq_mode = 0;
  int read_mode = 0;
  int hbin = 0, vbin = 0, x_start = 0, x_end = 0, y_start = 0, y_end = 0;
  int width = 0, height = 0;  // the full frame taken
};

// Entries of the restore lists, applied in the order a list names them.
enum class Restore { gate, shutter, acq_mode, read_mode, image };
using RestoreList = std::initializer_list<Restore>;

// After the shutter (and gate) of the exposure were set.
constexpr RestoreList kListA = {Restore::gate, Restore::shutter};
// After the switch to single scan.
constexpr RestoreList kListB = {Restore::shutter, Restore::gate, Restore::acq_mode};
// After the switch to the full-image read mode.
constexpr RestoreList kListC = {Restore::gate, Restore::shutter, Restore::acq_mode, Restore::read_mode};
// After the switch to the unbinned full frame.
constexpr RestoreList kListD = {Restore::gate, Restore::shutter, Restore::acq_mode, Restore::read_mode,
                                Restore::image};

double seconds_between(const timeval& a, const timeval& b) {
  return static_cast<double>((static_cast<long long>(b.tv_sec) * 1000000 + b.tv_usec) -
                             (static_cast<long long>(a.tv_sec) * 1000000 + a.tv_usec)) /
         1e6;
}

// Every path past the first checks consumes the request.
void clear_request(EqFctQuorin& q) {
  q.make_calib_.new_val = 0;
  EqFctQuorin::accept(q.make_calib_, 0);
}

// Each entry writes the saved value into the request and applies it; a
// failing entry is reported and the list goes on.
void restore(EqFctQuorin& q, const Saved& saved, RestoreList list) {
  for (Restore entry : list) {
    switch (entry) {
      case Restore::gate:
        q.gate_mode_.new_val = saved.gate_mode;
        if (q.family().intensified && q.camera_set_gate_mode())
          q.say_with_status("make_calibr(): Failed to restore Gate: Error: ");
        break;
      case Restore::shutter:
        q.shutter_.new_val = saved.shutter;
        if (q.camera_set_shutter()) q.say_with_status("make_calibr(): Failed to restore shutter: Error: ");
        break;
      case Restore::acq_mode:
        q.acq_mode_.new_val = saved.acq_mode;
        if (q.camera_set_acquisition_mode())
          q.say_with_status("make_calibr(): Failed to restore acqusition mode: Error: ");
        break;
      case Restore::read_mode:
        q.read_mode_.new_val = saved.read_mode;
        if (q.camera_set_read_mode()) q.say_with_status("make_calibr(): Failed to restore read mode: Error: ");
        break;
      case Restore::image:
        q.hbin_.new_val = saved.hbin;
        q.vbin_.new_val = saved.vbin;
        q.x_start_.new_val = saved.x_start;
        q.x_end_.new_val = saved.x_end;
        q.y_start_.new_val = saved.y_start;
        q.y_end_.new_val = saved.y_end;
        if (q.camera_set_image()) q.say_with_status("make_calibr(): Failed to restore image: Error: ");
        break;
    }
  }
}

// Aborts until the camera is idle (at most eleven times); true when it is not.
bool bring_to_idle(EqFctQuorin& q) {
  int status = 0;
  if ((q.sdk_ret = (int)GetStatus(&status)) != QCAM_SUCCESS) {
    q.say_with_status("make_calibr(): Failed to GetStatus(): Error: ");
    return true;
  }
  for (int attempt = 0; status != QCAM_IDLE && attempt < 11; ++attempt) {
    if ((q.sdk_ret = (int)AbortAcquisition()) != QCAM_SUCCESS) {
      q.say_with_status("make_calibr(): Failed to AbortAcquisition(): Error: ");
      return true;
    }
    if ((q.sdk_ret = (int)GetStatus(&status)) != QCAM_SUCCESS) {
      q.say_with_status("make_calibr(): Failed [loop] to GetStatus(): Error: ");
      return true;
    }
  }
  if (status != QCAM_IDLE) {
    q.say_with_status("make_calibr(): Failed to set camera to IDLE status: Error: ");
    return true;
  }
  return false;
}

// Requests `mode` of a mode property (the value in force kept in `saved`)
// and applies it. A failed mode setter keeps its request for the next cycle:
// the saved mode goes back into it so the client's setting survives. True
// (printed) on failure.
bool switch_mode(EqFctQuorin& q, D_cam_param_int& prop, int mode, bool (EqFctQuorin::*apply)(), int& saved,
                 const char* failure) {
  saved = prop.value();
  prop.new_val = mode;
  if (!(q.*apply)()) return false;
  q.say_with_status("%s", failure);
  prop.new_val = saved;
  return true;
}

// Closed shutter, single scan, full-image read mode, unbinned full frame; the
// settings in force are kept in `saved`. True when one of them fails: what was
// changed so far is restored.
bool apply_background_settings(EqFctQuorin& q, Saved& saved) {
  // Shutter record of the exposure; the gate mode stays as it is.
  saved.gate_mode = q.gate_mode_.value();
  saved.shutter = q.shutter_.value();
  q.shutter_.new_val = IIII{1, 0, 0, 0};
  if (q.supports(AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX) && q.camera_set_shutter()) {
    q.say_with_status("make_calibr(): Failed to set shutter: Error: ");
    restore(q, saved, kListA);
    return true;
  }

  if (switch_mode(q, q.acq_mode_, CAM_AMODE_SINGLE, &EqFctQuorin::camera_set_acquisition_mode, saved.acq_mode,
                  "make_calibr(): Failed to set to SINGLE mode: Error: ")) {
    restore(q, saved, kListA);
    return true;
  }
  if (switch_mode(q, q.read_mode_, CAM_RMODE_IMAGE, &EqFctQuorin::camera_set_read_mode, saved.read_mode,
                  "make_calibr(): Failed to set to IMAGE mode: Error: ")) {
    restore(q, saved, kListB);
    return true;
  }

  saved.width = q.detector_width;
  saved.height = q.detector_height;
  saved.hbin = q.hbin_.value();
  saved.vbin = q.vbin_.value();
  saved.x_start = q.x_start_.value();
  saved.x_end = q.x_end_.value();
  saved.y_start = q.y_start_.value();
  saved.y_end = q.y_end_.value();
  q.hbin_.new_val = 1;
  q.vbin_.new_val = 1;
  q.x_start_.new_val = 1;
  q.x_end_.new_val = saved.width;
  q.y_start_.new_val = 1;
  q.y_end_.new_val = saved.height;
  if (q.camera_set_image()) {
    q.say_with_status("make_calibr(): Failed to set image size: Error: ");
    restore(q, saved, kListC);
    return true;
  }
  return false;
}

// Polls every 10 ms until the exposure has ended, within the time-out: ten
// times the exposure from one second on, else a loop count. True (printed)
// when it does not end.
bool wait_for_exposure(EqFctQuorin& q) {
  const float exposure = q.exposure_.value();
  const double exposure_cur = exposure >= 1.0f ? 10.0 * exposure : 0.0;
  timeval start{};
  varox::clock::gettimeofday(&start);
  const int max_loops = q.acq_mode_.value() == CAM_AMODE_ACCUM ? 6000 : 1200;
  int loops = 0;
  int camsts = 0;
  if (q.camera_status(&camsts)) {
    q.say("make_calibr(): Failed to get status");
    return true;
  }
  while (camsts == QCAM_ACQUIRING) {
    if (q.camera_status(&camsts)) {
      q.say_with_status("make_calibr(): Failed to get status (loop): Error: ");
      return true;
    }
    ++loops;
    timeval now{};
    varox::clock::gettimeofday(&now);
    if ((exposure_cur == 0.0 && loops >= max_loops) ||
        (exposure_cur > 0.0 && seconds_between(start, now) > exposure_cur)) {
      q.say("make_calibr(): Too long acquiring image, aborting acquisition... loops: %d exposure_cur: %f sec", loops,
            exposure_cur);
      q.camera_stop_acquisition();
      return true;
    }
    varox::clock::sleep_ms(10);
  }
  return false;
}

// Reads the frame into a buffer that lives for this call and stores it as the
// background, the same store as a background taken from the next image while
// acquiring. True (printed) when it cannot be read.
bool read_background(EqFctQuorin& q, const Saved& saved) {
  const int width = saved.width, height = saved.height;
  const std::size_t pixels = width > 0 && height > 0 ? static_cast<std::size_t>(width) * height : 0;
  std::unique_ptr<std::uint16_t[]> calib(pixels > 0 ? new (std::nothrow) std::uint16_t[pixels] : nullptr);
  if (!calib) {
    q.say("make_calibr(): failed to malloc buffer");
    return true;
  }
  if ((q.sdk_ret = (int)GetAcquiredData16(calib.get(), static_cast<std::uint32_t>(pixels))) != QCAM_SUCCESS) {
    q.say_with_status("make_calibr(): Failed to read out image: Error: ");
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(q.output_mutex);
    if (q.image_copy_buf != nullptr)
      std::memcpy(q.image_copy_buf, calib.get(), std::min(pixels * sizeof(std::uint16_t), q.buffer_bytes));
  }
  q.camera_set_calib_image(width, height, 2, calib.get());
  return false;
}

}  // namespace

bool EqFctQuorin::camera_make_calibr() {
  if (!pending(make_calib_)) return false;
  if (make_calib_.new_val.load() <= 0) {
    clear_request(*this);
    return false;
  }
  calib_done_.set_value(0);

  Saved saved;
  if (bring_to_idle(*this) || apply_background_settings(*this, saved)) {
    clear_request(*this);
    return true;
  }
  if (camera_start_acquisition()) {
    say_with_status("make_calibr(): Failed to start acquisition: Error: ");
    restore(*this, saved, kListD);
    clear_request(*this);
    return true;
  }
  if (wait_for_exposure(*this)) {
    say("make_calibr(): Failed to obtain the image:");
    restore(*this, saved, kListD);
    clear_request(*this);
    say("make_calibr(): returning without image");
    return true;
  }
  const bool failed = read_background(*this, saved);
  restore(*this, saved, kListD);
  clear_request(*this);
  if (failed) return true;
  calib_done_.set_value(1);
  cam_error_set();
  return false;
}
