// Control interface of the camera simulator.
//
// The simulator is the SDK library itself (libqcamsdk.so, implementing
// qcamsdk.h); this header lets tests and tools choose the cameras it presents,
// inject faults, read the log of SDK calls and look at the simulated physics.
// Everything here is thread-safe with respect to the SDK functions, except the
// two references returned by caps() and model(): change model data only while
// no other thread is inside the SDK (typically right after reset()).
//
// Functions taking a camera index throw std::out_of_range for an index that
// names no camera.
//
// Time: every duration below is on the process clock varox::clock, so a test
// that sets a clock scale of 1000 lives through a second of exposure in a
// millisecond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qcamsdk.h"

namespace qcamsim {

// ---- cameras ---------------------------------------------------------------

// A family is the index of its row in the model table (simulator/src/models.cpp).
// The enumerators name the families tests pick directly; a family added after
// them has no enumerator and is reached by its name (family_from_name) or
// through families().
enum class Family : int { vega, dune, kite, exa, exa_ultra, norra };

struct CameraSpec {
  Family family;
  int serial;
};

// Every family of the model table in its order, a family's name in camera
// lists ("vega", "exa-ultra", ...) and those names joined by ", ".
// family_name() and family_model() throw std::out_of_range for a value that
// names no row.
const std::vector<Family>& families();
const char* family_name(Family f);
std::optional<Family> family_from_name(std::string_view name);
std::string known_family_names();

// Parses a camera list "family:serial,family:serial" (blanks around items are
// ignored). Serial numbers are positive and unique. On bad text returns false,
// leaves `out` empty and describes the fault in `error`.
bool parse_cameras(std::string_view text, std::vector<CameraSpec>& out, std::string* error);

// Fresh simulator: these cameras (index = position), none initialised, camera
// 0 current, no forced results, no status script, empty call log, no cold
// shutdowns, default switches (frame numbering, noise, light, motion on, fast
// frames off).
// Sensors start at their ambient temperature.
void reset(const std::vector<CameraSpec>& cameras);

// The same from QCAM_SIM_CAMERAS: unset = one exa-ultra with serial 10001;
// set but empty = no camera; bad text = a line on stderr and no camera; then
// the switches of QCAM_SIM_SWITCHES (see apply_switches_from_env).
// This is also what the library does by itself before its first use.
void reset_from_env();

int camera_count();
int current_camera();           // index selected by SetCurrentCamera (0 at reset)
int camera_handle(int camera_index);  // the handle GetCameraHandle gives for it
bool is_initialized(int camera_index);

// ---- forced results, status scripts ---------------------------------------

// The next `times` calls of the SDK function (by its C name, e.g. "GetStatus")
// return `code`; times < 0: every call until clear_forced(). A forced call
// does nothing else: no state changes and no output is written. Forcing the
// same function again replaces the earlier forcing.
void force(const std::string& function, int code, int times = 1);
void clear_forced();

// Runs `fn` once, on the calling thread, when the next call of the SDK
// function (by its C name) has done its work, before it returns and outside
// the simulator's lock: a test puts something (a frame made, a clock moved)
// between two calls of the code under test. Another `fn` for the same
// function replaces the earlier one; an empty one removes it.
void after_next_call(const std::string& function, std::function<void()> fn);

// The next GetStatus calls return 20002 and report these statuses, in order
// (before any other check, so also on an uninitialised or missing camera).
// A new script replaces the rest of the old one.
void script_status(const std::vector<int>& statuses);

// ---- call log ----------------------------------------------------------------

// One entry per SDK call, in the order the calls returned. `args` holds the
// input arguments as text (integers in decimal, floating point values with
// %g, strings as given, pointer arguments that carry input as their contents);
// output-only pointers are not listed.
struct Call {
  std::string function;
  std::vector<std::string> args;
  unsigned result;
};
std::vector<Call> calls();
void clear_calls();
std::vector<std::string> call_names();
int call_count(const std::string& function);  // calls of one function in the log
// The log keeps the most recent `n` calls (default 100000), so a long run
// does not grow without bound.
void set_call_log_limit(std::size_t n);

// ---- model data ------------------------------------------------------------

// Range of EM gain values SetEMCCDGain accepts in one gain mode.
struct EMRange {
  int low = 0;
  int high = 0;           // with SetEMAdvanced(0)
  int high_advanced = 0;  // with SetEMAdvanced(1)
};

// Everything that describes one camera family. The simulator behaves from
// these numbers; tests may change them through model(index).
struct Model {
  Family family = Family::exa_ultra;
  std::string head_model;
  // An image intensifier with its delay generator: the MCP gain, the gate
  // and the delay generator's calls work (vega).
  bool intensified = false;
  QUORINCAPS caps{};

  int width = 0;   // detector columns
  int height = 0;  // detector rows
  int bit_depth = 16;

  // Horizontal readout speeds per output amplifier, as GetHSSpeed reports
  // them. Most families report MHz; where hs_reported_as_period is set
  // (vega, norra) the value is microseconds per pixel (0.05 = 20 MHz).
  std::vector<std::vector<float>> hs_speeds;
  bool hs_reported_as_period = false;
  // Read noise in electrons rms, same shape as hs_speeds.
  std::vector<std::vector<float>> read_noise_e;
  int em_amplifier = -1;  // index of the electron-multiplying amplifier, -1: none

  std::vector<float> vs_speeds;     // microseconds per row shift
  std::vector<float> preamp_gains;  // gain factors

  int temp_min = -60;  // set point range, degrees Celsius
  int temp_max = 20;
  int default_set_point = -20;

  EMRange em_ranges[4];  // by EM gain mode 0..3
  int mcp_gain_low = 0;   // intensifier gain range (vega)
  int mcp_gain_high = 0;

  int shutter_closing_ms = 0;  // minimum shutter times
  int shutter_opening_ms = 0;

  // Timing.
  double exposure_quantum_s = 1e-6;  // exposures are used as multiples of this
  double max_exposure_s = 3600.0;
  double readout_overhead_us = 100.0;  // per image
  double row_overhead_us = 1.0;        // per output row
  bool frame_transfer = false;         // run till abort overlaps exposure and readout

  // Image formation.
  double electrons_per_adu = 4.0;    // at pre-amp gain 1
  double baseline_adu = 100.0;       // dark level offset added to every pixel
  double dark_current_e_s = 100.0;   // electrons/pixel/s at 20 C
  double dark_doubling_c = 6.5;      // dark current doubles every this many degrees
  double peak_flux_e_s = 20000.0;    // brightest point of the scene, electrons/pixel/s

  // Thermal model.
  float ambient_c = 20.0f;
  double cool_rate_c_min = 10.0;  // cooler at full fan, degrees per minute
  double warm_rate_c_min = 5.0;   // cooler off, initial warming rate
  double fan_rate_factor[3] = {1.0, 0.6, 0.3};  // fan full, low, off
  // Lowest temperature the cooler reaches, as a share of (ambient - temp_min),
  // by fan mode full, low, off.
  double fan_reach_factor[3] = {1.0, 0.85, 0.6};
  double stabilise_s = 30.0;      // time within 1 degree before "stabilised"
};

// The defaults of a family (the model table).
const Model& family_model(Family f);

// Mutable model data of a camera (see the note at the top).
Model& model(int camera_index);
QUORINCAPS& caps(int camera_index);

// ---- triggers, temperature, faults ---------------------------------------

// External / software trigger for the current camera (or the given one).
// Starts a frame when an acquisition in a trigger mode other than internal
// waits for one; a trigger while the camera is busy is counted as missed.
void fire_trigger();
void fire_trigger(int camera_index);

float sensor_temperature(int camera_index);
void set_sensor_temperature(int camera_index, float celsius);
void set_ambient_temperature(int camera_index, float celsius);

// ShutDown() calls made on an initialised camera while its sensor was at or
// below 2.0 C.
int cold_shutdowns();

// The camera disappears (gone = true) or comes back. While gone every call on
// it (Initialize included) returns `code`, acquisitions end and waiting calls
// return; the camera stays listed with its index and handle. It comes back
// like after a power cycle: not initialised, cooler off.
void disconnect(int camera_index, bool gone, unsigned code = QCAM_NOCAMERA);

// Stuck acquisition: while set, a started acquisition never completes a frame
// (GetStatus stays 20072); AbortAcquisition still ends it.
void set_stuck(int camera_index, bool stuck);

// Readout takes `factor` times longer than the model says (1 = normal).
void set_readout_factor(int camera_index, double factor);

// ---- images ----------------------------------------------------------------

// Frame numbering: each camera numbers its frames 1, 2, 3, ... from reset on.
// When on (the default), the first three pixels of every image delivered
// carry the number: pixel 0 the low 16 bits, pixel 1 the high 16 bits,
// pixel 2 the check value 0xA5A5 ^ pixel0 ^ pixel1.
void set_frame_numbering(bool on);
bool frame_numbering();
std::optional<std::uint32_t> decode_frame_number(const std::uint16_t* pixels, std::size_t count);

// Noise off: every pixel is its expected value (rounded), no shot, read or
// EM noise. Light off: no photons reach the sensor (a dark frame), as with
// the shutter closed.
void set_noise(bool on);
void set_light(bool on);
// Scene motion off: the spot stays where it is at clock time 0, so two
// frames with the same settings and noise off are identical.
void set_scene_motion(bool on);

// Fast frames: each acquisition forms its frames once, into a pool larger
// than the last-level cache, and every readout copies the next pooled frame
// and stamps its frame number (when numbering is on) into the first pixels.
// The readout then costs one copy instead of forming an image.
void set_fast_frames(bool on);
bool fast_frames();

// ---- switches from the environment ------------------------------------------

// The switches QCAM_SIM_SWITCHES sets, for example
// "noise=off,motion=off,stamp=on,fast=on": comma-separated name=value pairs,
// values on/off (or 1/0), blanks around items ignored, each name at most once.
struct Switches {
  bool noise = true;   // set_noise
  bool motion = true;  // set_scene_motion
  bool stamp = true;   // set_frame_numbering
  bool fast = false;   // set_fast_frames
};
// Parses a switch text (empty: the defaults). On bad text returns false,
// leaves `out` at the defaults and describes the fault in `error`.
bool parse_switches(std::string_view text, Switches& out, std::string* error);
// Applies QCAM_SIM_SWITCHES (unset: nothing changes; bad text: a line on
// stderr and nothing changes). reset_from_env() and the library's first use
// call it; reset() does not.
void apply_switches_from_env();

// Expected value of a dark pixel (no light, noise off) with the current
// settings of the camera, in ADU as delivered: baseline plus dark current
// (temperature now, exposure, binning, EM and pre-amp gain), times the
// number of accumulations, clipped at the bit depth.
double expected_dark_level(int camera_index);

struct FrameStats {
  std::uint64_t produced = 0;   // frames completed by the camera
  std::uint64_t delivered = 0;  // images handed out by GetAcquiredData16/GetMostRecentImage16
  std::uint64_t skipped = 0;    // frames completed but never delivered before a newer one was
  std::uint64_t duplicated = 0; // images handed out again with no newer frame in between
  std::uint64_t missed_triggers = 0;  // triggers that came while the camera was busy
  std::uint32_t last_number = 0;      // number of the newest frame completed
};
FrameStats frame_stats(int camera_index);

// What the camera uses with its current settings, in seconds.
struct Timings {
  double exposure = 0;     // exposure as used (rounded to the camera's clock)
  double readout = 0;      // reading one image out
  double accumulate = 0;   // accumulation cycle (>= exposure + readout)
  double kinetic = 0;      // kinetic cycle
  double frame_period = 0; // time between frames in run till abort
  double frame_time = 0;   // from start to the image of a single scan
};
Timings timings(int camera_index);

// Width and height of the image the current settings produce.
struct Shape {
  int width = 0;
  int height = 0;
};
Shape image_shape(int camera_index);

}  // namespace qcamsim

// Plain C entry points for tools that look the simulator up at run time
// (dlsym(RTLD_DEFAULT, "qcamsim_fire_trigger")) and so still load when a site
// links the camera maker's own library, where these symbols are absent.
extern "C" {
// Fires a trigger on the camera with this index (< 0: the current camera).
// Returns 0, or -1 when there is no such camera.
int qcamsim_fire_trigger(int camera_index);
}
