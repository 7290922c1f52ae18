// Internal state of the camera simulator, shared by the SDK functions
// (sdk.cpp), the control interface (control.cpp) and image formation
// (image.cpp). All of it is guarded by Sim::mx.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qcamsim/control.h"

namespace qcamsim::detail {

// Everything needed to form one image, captured when the acquisition starts
// so that later setting changes cannot tear a frame.
struct FrameParams {
  int width = 0;   // detector size
  int height = 0;
  // Sensor ranges [first, last) of each output row and column (0-based).
  std::vector<std::pair<int, int>> rows;
  std::vector<std::pair<int, int>> cols;
  double exposure_s = 0;    // one exposure
  int accumulations = 1;
  double dark_e_s = 0;      // dark current per sensor pixel at the start temperature
  double em_gain = 1;       // charge multiplication
  double excess_noise = 1;  // EM excess noise factor
  double adu_per_e = 0.25;  // conversion (pre-amp gain included)
  double read_noise_e = 0;
  double baseline_adu = 0;
  double flux_scale = 0;    // peak photon flux in electrons/pixel/s (0: dark)
  int bit_depth = 16;
  bool noise = true;
  bool numbering = true;
  bool motion = true;
  bool fast = false;  // served from a pool of frames formed once
  std::uint32_t seed = 0;
};

struct Acquisition {
  bool running = false;
  bool stuck = false;
  bool series = false;          // run till abort: frames until aborted
  bool internal_timing = true;  // frames follow the camera's own clock
  bool timing_started = false;  // internal timing has a start time (external start waits)
  std::int64_t t0 = 0;          // start of internal timing, steady clock us
  std::int64_t first_us = 0;    // start to the first image
  std::int64_t period_us = 0;   // between images of a series
  std::int64_t pending_end = 0; // triggered frame in progress ends here (0: none)
  std::uint64_t completed = 0;  // frames completed in this acquisition
  std::uint64_t events_seen = 0;  // frames already reported by WaitForAcquisition
  std::uint32_t first_number = 0; // number of the first frame of this acquisition
  std::shared_ptr<const FrameParams> params;
};

struct Camera {
  int index = 0;
  int serial = 0;
  int handle = 0;
  Model model;
  bool initialized = false;
  bool gone = false;
  unsigned gone_code = QCAM_NOCAMERA;
  bool stuck_flag = false;
  double readout_factor = 1.0;
  bool removed = false;  // dropped by reset(); waiters leave

  // Settings (SDK defaults after Initialize).
  int read_mode = 4;
  int acq_mode = 1;
  int trigger_mode = 0;
  int ddg_trigger_mode = 0;
  int fast_ext_trigger = 0;
  double exposure_req = 0.01;
  int accumulations = 1;
  double acc_cycle_req = 0;
  double kin_cycle_req = 0;
  int hbin = 1, vbin = 1, hstart = 1, hend = 0, vstart = 1, vend = 0;
  int strack_centre = 0, strack_height = 1;
  std::vector<std::pair<int, int>> mtracks;  // 1-based inclusive row ranges
  std::vector<std::pair<int, int>> rtracks;
  bool crop_active = false;
  int crop_w = 0, crop_h = 0, crop_vbin = 1, crop_hbin = 1, crop_left = 1, crop_bottom = 1;
  int hs_type = 0, hs_index = 0, vs_index = 0, preamp_index = 0, amplifier = 0;
  int em_gain = 0, em_mode = 0, em_advanced = 0;
  int vs_amplitude = 0, high_capacity = 0, baseline_clamp = 0;
  int shutter_type = 0, shutter_mode = 0, shutter_close = 0, shutter_open = 0, shutter_ext = 0;
  int mcp_gain = 0, ddg_gain = 0, mcp_gating = 0, gate_mode = 0;
  float gate_delay = 0, gate_width = 0, gate_step = 0;
  std::uint64_t ddg_gate_delay = 0, ddg_gate_width = 0;
  double ddg_t0 = 0, ddg_t1 = 0, ddg_t2 = 0, ddg_gate_step = 0;
  int ddg_insertion_delay = 0, ddg_intelligate = 0, ddg_ioc = 0;
  double ddg_ioc_freq = 1000.0;

  // Thermal state.
  float temperature = 20.0f;
  float ambient = 20.0f;
  bool cooler_on = false;
  int set_point = -20;
  int fan_mode = 0;
  std::int64_t thermal_us = 0;  // time of the last thermal update
  bool reached = false;
  bool stabilised = false;
  bool drifting = false;
  double in_band_s = 0;

  // Acquisition and frames.
  Acquisition acq;
  std::uint64_t cancel_gen = 0;  // CancelWait generation
  std::uint64_t wake_gen = 0;    // abort/disconnect/reset wake-ups
  std::uint32_t next_number = 1;
  bool has_data = false;
  std::uint32_t data_number = 0;
  std::int64_t data_time = 0;
  std::shared_ptr<const FrameParams> data_params;
  std::uint32_t last_delivered = 0;
  bool delivered_in_acq = false;
  FrameStats stats;
};

struct ForcedResult {
  int code = 0;
  int remaining = 0;  // < 0: always
};

struct Sim {
  std::mutex mx;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Camera>> cameras;
  int current = 0;
  std::map<std::string, ForcedResult> forced;
  std::map<std::string, std::function<void()>> after_call;
  std::deque<int> status_script;
  std::deque<Call> log;
  std::size_t log_limit = 100000;
  int cold_shutdowns = 0;
  bool numbering = true;
  bool noise = true;
  bool light = true;
  bool motion = true;
  bool fast = false;
};

// The one simulator of the process; built from QCAM_SIM_CAMERAS on first use.
Sim& sim();

// Cameras named by QCAM_SIM_CAMERAS (a line on stderr for bad text).
std::vector<CameraSpec> specs_from_env();
// Switches of QCAM_SIM_SWITCHES (lock held; a line on stderr for bad text).
void switches_from_env(Sim& s);

// Rebuilds the camera list (lock held).
void reset_locked(Sim& s, const std::vector<CameraSpec>& specs);

// Camera settings back to what Initialize leaves (lock held).
void default_settings(Camera& c);

// Thermal model up to `now` (steady clock us).
void update_thermal(Camera& c, std::int64_t now);
// Temperature status as GetTemperatureF reports it (after update_thermal).
unsigned temperature_status(const Camera& c);

// Timing of the current settings.
Timings compute_timings(const Camera& c);
Shape compute_shape(const Camera& c);
// Image formation parameters of the current settings.
FrameParams frame_params(const Camera& c, const Sim& s);
double expected_dark(const Camera& c, const Sim& s);

// Completes the frames due by `now`; notifies waiters when any completed.
void advance(Sim& s, Camera& c, std::int64_t now);

// Fills `out` (count pixels) with frame `number`, taken at `time_us`.
// Works without the simulator lock.
void render(const FrameParams& p, std::uint32_t number, std::int64_t time_us,
            std::uint16_t* out, std::size_t count);

// Frame `number` as a readout delivers it: formed by render(), or with fast
// frames copied from the acquisition's pool and stamped. Without the lock.
void form_frame(const std::shared_ptr<const FrameParams>& p, std::uint32_t number, std::int64_t time_us,
                std::uint16_t* out, std::size_t count);

// Frame number in pixels 0 and 1 (low, high 16 bits), check 0xA5A5 ^ p0 ^ p1 in pixel 2.
void stamp_frame_number(std::uint16_t* out, std::uint32_t number);

std::int64_t now_us();

// `s` without the white space at either end (for the environment's texts).
std::string_view trim(std::string_view s);

// A comma list of "name<sep>value" entries (the environment's texts): calls
// `entry(name, value)` for each in order, both sides trimmed; `entry` gives ""
// to go on or the reason to stop. A blank list has no entries. False on the
// first fault, with its reason in *error: what `entry` gave, "empty <what>
// entry" or "entry \"...\" is not <form>".
bool parse_entries(std::string_view text, char sep, std::string_view what, std::string_view form,
                   const std::function<std::string(std::string_view, std::string_view)>& entry, std::string* error);

}  // namespace qcamsim::detail
