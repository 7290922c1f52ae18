// The control interface (qcamsim/control.h).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "sim.h"

namespace qcamsim {

using namespace detail;

namespace {

// Camera by index, with its physics brought up to now (lock held).
Camera& cam(Sim& s, int index) {
  // The last valid index is one below the count: with two cameras, 0 and 1 pass and 2 throws.
  // Every per-camera function below inherits this exception.
  if (index < 0 || static_cast<std::size_t>(index) >= s.cameras.size())
    throw std::out_of_range("qcamsim: no camera with index " + std::to_string(index));
  Camera& c = *s.cameras[index];
  // One clock reading serves both updates, so temperature and acquisition are brought to the same
  // instant.
  const std::int64_t now = now_us();
  update_thermal(c, now);
  advance(s, c, now);
  return c;
}

}  // namespace

// parse_entries hands each family and serial to the lambda, which returns an empty message to
// accept the entry or the reason to refuse it. The output is cleared at the start and again on
// failure, so a caller gets the whole list or nothing.
bool parse_cameras(std::string_view text, std::vector<CameraSpec>& out, std::string* error) {
  out.clear();
  std::set<int> serials;
  auto camera = [&](std::string_view fam, std::string_view num) -> std::string {
    auto f = family_from_name(fam);
    if (!f) return "unknown camera family \"" + std::string(fam) + "\" (known: " + known_family_names() + ")";
    int serial = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), serial);
    // from_chars skips no spaces and stops at the first odd character, so "12x" fails the end
    // test. "0" and "-5" parse but fail the sign test, and a number too large for int sets ec.
    if (num.empty() || ec != std::errc() || end != num.data() + num.size() || serial <= 0)
      return "serial number \"" + std::string(num) + "\" is not a positive integer";
    // The set spans all families, so vega:7 and exa:7 in one list clash.
    if (!serials.insert(serial).second) return "serial number " + std::to_string(serial) + " appears twice";
    out.push_back({*f, serial});
    return {};
  };
  if (parse_entries(text, ':', "camera", "family:serial", camera, error)) return true;
  out.clear();
  return false;
}

void reset(const std::vector<CameraSpec>& cameras) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  reset_locked(s, cameras);
}

void reset_from_env() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  // The switches go on after the reset, so the reset cannot overwrite them, and one hold of the
  // lock keeps others from seeing the state in between.
  reset_locked(s, specs_from_env());
  switches_from_env(s);
}

int camera_count() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return static_cast<int>(s.cameras.size());
}

int current_camera() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return s.current;
}

int camera_handle(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return cam(s, camera_index).handle;
}

bool is_initialized(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return cam(s, camera_index).initialized;
}

// Keeps one entry per function name: a new call replaces the old code and count. Zero times
// removes the entry, and any negative count is stored as -1, so -7 and -1 mean the same.
void force(const std::string& function, int code, int times) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  if (times == 0) {
    s.forced.erase(function);
    return;
  }
  s.forced[function] = ForcedResult{code, times < 0 ? -1 : times};
}

void clear_forced() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.forced.clear();
}

// An empty function removes the hook; otherwise the new one replaces any hook already waiting
// under that name.
void after_next_call(const std::string& function, std::function<void()> fn) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  if (fn)
    s.after_call[function] = std::move(fn);
  else
    s.after_call.erase(function);
}

// Replaces what is left of the previous script rather than adding to it; an empty vector clears
// it.
void script_status(const std::vector<int>& statuses) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.status_script.assign(statuses.begin(), statuses.end());
}

// Returns a copy made under the lock, so the caller can walk it while new calls are being logged.
std::vector<Call> calls() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return {s.log.begin(), s.log.end()};
}

void clear_calls() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.log.clear();
}

std::vector<std::string> call_names() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  std::vector<std::string> out;
  out.reserve(s.log.size());
  for (const auto& c : s.log) out.push_back(c.function);
  return out;
}

// Counts only what the log still holds: calls dropped by the log limit or by clear_calls are not
// included.
int call_count(const std::string& function) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return static_cast<int>(
      std::count_if(s.log.begin(), s.log.end(), [&](const Call& c) { return c.function == function; }));
}

void set_call_log_limit(std::size_t n) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  // A limit of 0 becomes 1. Lowering the limit drops the oldest calls at once: with 5 logged and a
  // limit of 3, the first two go.
  s.log_limit = std::max<std::size_t>(1, n);
  while (s.log.size() > s.log_limit) s.log.pop_front();
}

// Gives the camera's own model, not a copy, so writes through the reference change this camera;
// caps() depends on that.
Model& model(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return cam(s, camera_index).model;
}

QUORINCAPS& caps(int camera_index) { return model(camera_index).caps; }

void fire_trigger() {
  Sim& s = sim();
  int idx;
  {
    // The inner block releases the lock before the overload below takes it again. With no current
    // camera the trigger is dropped silently, where an explicit bad index throws.
    std::lock_guard lk(s.mx);
    idx = s.current;
    if (idx < 0 || static_cast<std::size_t>(idx) >= s.cameras.size()) return;
  }
  fire_trigger(idx);
}

void fire_trigger(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  Camera& c = cam(s, camera_index);
  Acquisition& a = c.acq;
  // These triggers are ignored without being counted as missed.
  if (!a.running || a.internal_timing || c.gone) return;
  const std::int64_t now = now_us();
  if (c.trigger_mode == 6) {  // external start: the first trigger starts the camera's own timing
    // Only the first trigger sets t0. Later ones leave the timing alone and are not counted as
    // missed.
    if (!a.timing_started) {
      a.timing_started = true;
      a.t0 = now;
      s.cv.notify_all();
    }
    return;
  }
  if (a.stuck) return;
  // A nonzero pending_end means a triggered frame is still under way, so this trigger is lost and
  // counted instead of queued.
  if (a.pending_end != 0) {
    ++c.stats.missed_triggers;
    return;
  }
  const Timings t = compute_timings(c);
  const double d = a.series ? t.exposure + t.readout : t.frame_time;
  // Seconds become whole microseconds: 0.01 s exposure plus 0.0025 s readout ends 12500 us from
  // now. The minimum of 1 keeps the end later than the trigger even when the duration rounds to 0.
  a.pending_end = now + std::max<std::int64_t>(1, std::llround(d * 1e6));
  s.cv.notify_all();
}

float sensor_temperature(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return cam(s, camera_index).temperature;
}

// cam() first accounts for the time up to now with the old temperature, so the new value is the
// starting point of the next thermal update.
void set_sensor_temperature(int camera_index, float celsius) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  cam(s, camera_index).temperature = celsius;
}

void set_ambient_temperature(int camera_index, float celsius) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  cam(s, camera_index).ambient = celsius;
}

int cold_shutdowns() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return s.cold_shutdowns;
}

// Repeating the call with gone set stores the new code and wakes the waiters again. Clearing gone
// does nothing to a camera that was not gone, so its settings survive.
void disconnect(int camera_index, bool gone, unsigned code) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  Camera& c = cam(s, camera_index);
  if (gone) {
    c.gone = true;
    c.gone_code = code;
    c.acq.running = false;
    c.acq.pending_end = 0;
    c.initialized = false;
    c.cooler_on = false;  // the camera lost its link and power
    c.reached = c.stabilised = c.drifting = false;
    // The generation is raised before the notify, so a woken thread can already see the change.
    ++c.wake_gen;
    s.cv.notify_all();
  } else if (c.gone) {
    c.gone = false;
    default_settings(c);
    c.has_data = false;
  }
}

void set_stuck(int camera_index, bool stuck) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  Camera& c = cam(s, camera_index);
  c.stuck_flag = stuck;
  // Marks a running acquisition at once. Passing false clears only the camera's flag; an
  // acquisition already marked stays stuck.
  if (stuck && c.acq.running) c.acq.stuck = true;
}

void set_readout_factor(int camera_index, double factor) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  cam(s, camera_index).readout_factor = std::max(0.0, factor);
}

void set_frame_numbering(bool on) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.numbering = on;
}

bool frame_numbering() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return s.numbering;
}

// Reverses stamp_frame_number: pixel 0 holds the low 16 bits, pixel 1 the high 16, pixel 2 a check
// word. Frame 70000 (0x11170) is stored as 0x1170, 0x0001, 0xB4D4.
std::optional<std::uint32_t> decode_frame_number(const std::uint16_t* pixels, std::size_t count) {
  if (pixels == nullptr || count < 3) return std::nullopt;
  // An all-zero frame fails here, because its check word would have to be 0xA5A5, so a blank image
  // is not taken for frame 0.
  if (pixels[2] != static_cast<std::uint16_t>(0xA5A5 ^ pixels[0] ^ pixels[1])) return std::nullopt;
  return static_cast<std::uint32_t>(pixels[0]) | (static_cast<std::uint32_t>(pixels[1]) << 16);
}

void set_noise(bool on) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.noise = on;
}

void set_light(bool on) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.light = on;
}

void set_scene_motion(bool on) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.motion = on;
}

double expected_dark_level(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return expected_dark(cam(s, camera_index), s);
}

FrameStats frame_stats(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return cam(s, camera_index).stats;
}

Timings timings(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return compute_timings(cam(s, camera_index));
}

Shape image_shape(int camera_index) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return compute_shape(cam(s, camera_index));
}

}  // namespace qcamsim

extern "C" int qcamsim_fire_trigger(int camera_index) {
  // Any negative index stands for the current camera. If there is none, the index stays unusable
  // and the call ends in -1.
  if (camera_index < 0) camera_index = qcamsim::current_camera();
  try {
    // The exception is turned into a return code here because C callers cannot catch it. A result
    // of 0 means the camera exists, not that a frame started: ignored and missed triggers return 0
    // too.
    qcamsim::fire_trigger(camera_index);
  } catch (const std::out_of_range&) {
    return -1;
  }
  return 0;
}
