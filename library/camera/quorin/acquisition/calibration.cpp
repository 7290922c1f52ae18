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

}  // namespace

bool EqFctQuorin::camera_make_calibr() {
  if (!pending(make_calib_)) return false;
  // Every path past here consumes the request.
  auto clear_request = [this] {
    make_calib_.new_val = 0;
    accept(make_calib_, 0);
  };
  if (make_calib_.new_val.load() <= 0) {
    clear_request();
    return false;
  }
  calib_done_.set_value(0);

  // Each entry writes the saved value into the request and applies it; a
  // failing entry is reported and the list goes on.
  Saved saved;
  auto restore = [this, &saved](RestoreList list) {
    for (Restore entry : list) {
      switch (entry) {
        case Restore::gate:
          gate_mode_.new_val = saved.gate_mode;
          if (camera_type == CAMERA_QUORIN_VEGA && camera_set_gate_mode())
            say("make_calibr(): Failed to restore Gate: Error: %s", cam_error_set());
          break;
        case Restore::shutter:
          shutter_.new_val = saved.shutter;
          if (camera_set_shutter()) say("make_calibr(): Failed to restore shutter: Error: %s", cam_error_set());
          break;
        case Restore::acq_mode:
          acq_mode_.new_val = saved.acq_mode;
          if (camera_set_acquisition_mode())
            say("make_calibr(): Failed to restore acqusition mode: Error: %s", cam_error_set());
          break;
        case Restore::read_mode:
          read_mode_.new_val = saved.read_mode;
          if (camera_set_read_mode()) say("make_calibr(): Failed to restore read mode: Error: %s", cam_error_set());
          break;
        case Restore::image:
          hbin_.new_val = saved.hbin;
          vbin_.new_val = saved.vbin;
          x_start_.new_val = saved.x_start;
          x_end_.new_val = saved.x_end;
          y_start_.new_val = saved.y_start;
          y_end_.new_val = saved.y_end;
          if (camera_set_image()) say("make_calibr(): Failed to restore image: Error: %s", cam_error_set());
          break;
      }
    }
  };
  auto plain_exit = [&] {
    clear_request();
    return true;
  };

  // Bring the camera to idle.
  int status = 0;
  if ((sdk_ret = (int)GetStatus(&status)) != QCAM_SUCCESS) {
    say("make_calibr(): Failed to GetStatus(): Error: %s", cam_error_set());
    return plain_exit();
  }
  for (int attempt = 0; status != QCAM_IDLE && attempt < 11; ++attempt) {
    if ((sdk_ret = (int)AbortAcquisition()) != QCAM_SUCCESS) {
      say("make_calibr(): Failed to AbortAcquisition(): Error: %s", cam_error_set());
      return plain_exit();
    }
    if ((sdk_ret = (int)GetStatus(&status)) != QCAM_SUCCESS) {
      say("make_calibr(): Failed [loop] to GetStatus(): Error: %s", cam_error_set());
      return plain_exit();
    }
  }
  if (status != QCAM_IDLE) {
    say("make_calibr(): Failed to set camera to IDLE status: Error: %s", cam_error_set());
    return plain_exit();
  }

  // Shutter record of the exposure; the gate mode stays as it is.
  saved.gate_mode = gate_mode_.value();
  saved.shutter = shutter_.value();
  shutter_.new_val = IIII{1, 0, 0, 0};
  if (supports(AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX) && camera_set_shutter()) {
    say("make_calibr(): Failed to set shutter: Error: %s", cam_error_set());
    restore(kListA);
    return plain_exit();
  }

  // Single scan. A failed mode setter keeps its request for the next cycle:
  // put the saved mode back into it so the client's setting survives.
  saved.acq_mode = acq_mode_.value();
  acq_mode_.new_val = CAM_AMODE_SINGLE;
  if (camera_set_acquisition_mode()) {
    say("make_calibr(): Failed to set to SINGLE mode: Error: %s", cam_error_set());
    acq_mode_.new_val = saved.acq_mode;
    restore(kListA);
    return plain_exit();
  }

  // Full-image read mode.
  saved.read_mode = read_mode_.value();
  read_mode_.new_val = CAM_RMODE_IMAGE;
  if (camera_set_read_mode()) {
    say("make_calibr(): Failed to set to IMAGE mode: Error: %s", cam_error_set());
    read_mode_.new_val = saved.read_mode;
    restore(kListB);
    return plain_exit();
  }

  // Unbinned full frame.
  const int width = detector_width, height = detector_height;
  saved.hbin = hbin_.value();
  saved.vbin = vbin_.value();
  saved.x_start = x_start_.value();
  saved.x_end = x_end_.value();
  saved.y_start = y_start_.value();
  saved.y_end = y_end_.value();
  hbin_.new_val = 1;
  vbin_.new_val = 1;
  x_start_.new_val = 1;
  x_end_.new_val = width;
  y_start_.new_val = 1;
  y_end_.new_val = height;
  if (camera_set_image()) {
    say("make_calibr(): Failed to set image size: Error: %s", cam_error_set());
    restore(kListC);
    return plain_exit();
  }

  if (camera_start_acquisition()) {
    say("make_calibr(): Failed to start acquisition: Error: %s", cam_error_set());
    restore(kListD);
    return plain_exit();
  }

  auto image_exit = [&] {
    say("make_calibr(): Failed to obtain the image:");
    restore(kListD);
    clear_request();
    say("make_calibr(): returning without image");
    return true;
  };

  // Wait for the exposure.
  const float exposure = exposure_.value();
  const double exposure_cur = exposure >= 1.0f ? 10.0 * exposure : 0.0;
  timeval start{};
  varox::clock::gettimeofday(&start);
  const int max_loops = acq_mode_.value() == CAM_AMODE_ACCUM ? 6000 : 1200;
  int loops = 0;
  int camsts = 0;
  if (camera_status(&camsts)) {
    say("make_calibr(): Failed to get status");
    return image_exit();
  }
  while (camsts == QCAM_ACQUIRING) {
    if (camera_status(&camsts)) {
      say("make_calibr(): Failed to get status (loop): Error: %s", cam_error_set());
      return image_exit();
    }
    ++loops;
    timeval now{};
    varox::clock::gettimeofday(&now);
    if ((exposure_cur == 0.0 && loops >= max_loops) ||
        (exposure_cur > 0.0 && seconds_between(start, now) > exposure_cur)) {
      say("make_calibr(): Too long acquiring image, aborting acquisition... loops: %d exposure_cur: %f sec", loops,
          exposure_cur);
      camera_stop_acquisition();
      return image_exit();
    }
    varox::clock::sleep_ms(10);
  }

  // Read the frame into a buffer that lives for this call.
  const std::size_t pixels = width > 0 && height > 0 ? static_cast<std::size_t>(width) * height : 0;
  std::unique_ptr<std::uint16_t[]> calib(pixels > 0 ? new (std::nothrow) std::uint16_t[pixels] : nullptr);
  if (!calib) {
    say("make_calibr(): failed to malloc buffer");
    restore(kListD);
    clear_request();
    return true;
  }
  if ((sdk_ret = (int)GetAcquiredData16(calib.get(), static_cast<std::uint32_t>(pixels))) != QCAM_SUCCESS) {
    say("make_calibr(): Failed to read out image: Error: %s", cam_error_set());
    restore(kListD);
    clear_request();
    return true;
  }

  // The same store as a background taken from the next image while acquiring.
  {
    std::lock_guard<std::mutex> lk(output_mutex);
    if (image_copy_buf != nullptr)
      std::memcpy(image_copy_buf, calib.get(), std::min(pixels * sizeof(std::uint16_t), buffer_bytes));
  }
  camera_set_calib_image(width, height, 2, calib.get());
  calib.reset();

  restore(kListD);
  clear_request();
  calib_done_.set_value(1);
  cam_error_set();
  return false;
}
