// Periodic supervisor: keeps the threads alive and watches for missing images
// while running, shuts the camera down once it is idle and warm, and hands a
// camera that is down over to the host's recovery.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "eq_quorin.h"

void EqFctQuorin::update() {
  if (!camera_up.load()) {
    do_auto_recovery();
    return;
  }
  if (g_sts.online())
    supervise();
  else
    shutdown_step();
}

// While online: keeps the threads alive, applies settings while acquisition
// is off, and takes the location offline after repeated update periods
// without an image.
void EqFctQuorin::supervise() {
  // Back online after missing images took the location offline: acquisition
  // goes on as it was.
  if (resume_start.exchange(false)) start_.set_value(1);
  if (camera_start_thread()) say("update() failed to re-start thread ...");
  if (camera_start_tcp_thread()) say("update() failed to re-start TCP thread ...");
  if (camera_start_varox_output_thread()) say("update() failed to re-start VAROX thread ...");

  if (start_.value() == 0) {
    camera_update_settings();
    no_trig_cnt = 0;
    return;
  }

  if (no_trigger_hold.value() != 0)
    updates_since_image = 0;
  else
    ++updates_since_image;

  // The time an image takes: the exposure, or the camera's cycle (exposure
  // and readout) when that is longer, as with a slow readout of a full frame.
  const float exp = std::max(exposure_.value(), image_cycle_s.load());
  // An update period under one second counts as one second: the limit then
  // scales with the exposure instead of dividing by zero.
  int sec = get_update_period() / 1000;
  if (sec < 1) sec = 1;
  std::uint32_t max_cnt;
  if (exp > static_cast<float>(sec))
    max_cnt = static_cast<std::uint32_t>(exp / static_cast<float>(sec) * 2.0f);
  else
    max_cnt = acq_mode_.value() == CAM_AMODE_ACCUM ? 60u : 6u;

  if (cancel_.value() != 0) {
    say("update() forced cancelation");
    cancel_.set_value(0);
    start_.set_value(0);
    camera_stop_acquisition();
    return;
  }
  if (camera_is_external_ready() == 0) updates_since_image = 0;
  // Images since the last episode end the run of episodes.
  if (images_taken.load() != images_at_episode) no_trig_cnt = 0;
  if (updates_since_image.load() >= max_cnt) {
    camera_update_settings();
    updates_since_image = 0;
    image_rate_hz_.set_value(0.0f);
    images_at_episode = images_taken.load();
    say("update() NO triggers on input !!! ...");
    if (++no_trig_cnt > 2) {
      resume_start = true;
      no_trig_cnt = 0;
      g_sts.online(false);
    }
  }
}

// The shutdown sequence, repeated at every update until it completes.
void EqFctQuorin::shutdown_step() {
  set_camera_status("Shutting down");
  start_.set_value(0);
  int status = 0;
  const bool status_answered = !camera_status(&status);
  if (!status_answered) {
    say_with_status("update(): Failed to get status: Error: ");
    status = -1;  // an unreadable status counts as not idle
  }
  // An acquisition thread still inside an acquiring cycle would go on calling
  // the SDK after ShutDown(): wait for its idle cycle as for an idle camera.
  // (It numbers the images of an acquiring cycle from 1 and sets the counter
  // to 0 in every idle cycle.)
  const bool thread_busy = thread_alive.load() && frame_counter_.value() != 0;
  if ((status != QCAM_IDLE || thread_busy) && idle_cnt.load() < 10) {
    ++idle_cnt;
    say("update(): Still not in IDLE state");
    return;
  }
  if (idle_cnt.load() >= 10) {
    say("update(): Forcing shutdown");
    camera_stop_acquisition();
  }
  idle_cnt = 0;

  sdk_ret = DRV_SHUTTING_DOWN;
  cam_error_set();
  camera_get_temperature();
  // No reading at all (a failure, or "not now" while the camera acquires):
  // the value shown is an old one.
  const int read_status = temp_read_status.load();
  const bool no_reading = !(read_status >= QCAM_TEMPERATURE_OFF && read_status <= QCAM_TEMPERATURE_DRIFT) &&
                          read_status != QCAM_NOT_SUPPORTED;
  if (no_reading) {
    if (unknown_temperature_step(status_answered)) return;
  } else {
    nbt = 0;
  }
  const float temp = temp_get_.value();
  if (!no_reading && temp > 2.0f) {
    say("update(): Shutdowning, temperature %f is OK ...", temp);
    finish_shutdown();
    return;
  }
  if (!no_reading) say("update(): Temperature %f is too low to shutdown the camera", temp);
  if (camera_set_cooler_off()) say("update(): Failed to set Cooler OFF");
}

void EqFctQuorin::finish_shutdown() {
  remove_hs_prop();
  remove_vs_prop();
  remove_preamp_gain_prop();
  ShutDown();
  set_camera_status("Offline");
  sdk_ret = DRV_OFF;
  cam_error_set();
  camera_up = false;
}

// The temperature read failed: the value shown is an old one, and the
// sensor may be cold. A camera that answers "not initialised" has lost its
// power and with it the cooling: it is shut down all the same. A camera that
// has just told its status is initialised, whatever the temperature read
// answered, and may be cold: it is kept like after any other failed read.
// Kept, the camera's cooler is off until a reading says the sensor is warm;
// the failures are printed at the first and then every 60th. True when the
// shutdown ended here.
bool EqFctQuorin::unknown_temperature_step(bool status_answered) {
  sdk_ret = temp_read_status.load();
  char* t = cam_error_set();
  const int failures = ++nbt;
  if (failures == 1 || failures % 60 == 0) say("update(): Failed to get temparature: Error: %s", t);
  if (sdk_ret.load() != QCAM_NOT_INITIALIZED || status_answered) {
    if (failures == 1 || failures % 60 == 0)
      say("update(): Temperature unknown: the camera is not shut down while it may be cold");
    return false;
  }
  say("update(): Shutdowning anyway ...");
  finish_shutdown();
  nbt = 0;
  camera_start_recovery_thread();
  return true;
}
