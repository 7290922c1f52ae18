// Simulator state, physics (thermal model, timing) and the frame schedule.
#include "sim.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "varox/clock.h"

namespace qcamsim::detail {

// Turns settings and steady-clock time into temperatures, cycle times, image parameters and
// completed frame counts. Nothing here runs by itself: update_thermal and advance are handed a
// time and catch up to it, so the state is only as fresh as the last call. compute_shape feeds
// compute_timings, and both feed frame_params, which keeps readout time and image layout on the
// same settings. Settings live in Camera, the camera list and switches in Sim. No function here
// takes Sim::mx, so callers hold it around shared state.
std::int64_t now_us() { return varox::clock::steady_us(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool parse_entries(std::string_view text, char sep, std::string_view what, std::string_view form,
                   const std::function<std::string(std::string_view, std::string_view)>& entry, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (trim(text).empty()) return true;
  std::size_t pos = 0;
  // The test is <= so that a trailing comma is caught: for "a=1," pos becomes 4, equal to the
  // size, and one more round finds an empty item. After a normal last item pos is size + 1 and the
  // loop ends.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) return fail("empty " + std::string(what) + " entry");
    // Only the first separator splits, so later ones stay in the value.
    const std::size_t at = item.find(sep);
    if (at == std::string_view::npos) return fail("entry \"" + std::string(item) + "\" is not " + std::string(form));
    const std::string why = entry(trim(item.substr(0, at)), trim(item.substr(at + 1)));
    if (!why.empty()) return fail(why);
  }
  return true;
}

std::vector<CameraSpec> specs_from_env() {
  const char* env = std::getenv("QCAM_SIM_CAMERAS");
  // An unset variable gives one default camera; text that fails to parse gives none.
  if (env == nullptr) return {{Family::exa_ultra, 10001}};
  std::vector<CameraSpec> out;
  std::string error;
  if (!parse_cameras(env, out, &error)) {
    std::fprintf(stderr, "qcamsim: QCAM_SIM_CAMERAS=\"%s\": %s; no camera is presented\n", env,
                 error.c_str());
    out.clear();
  }
  return out;
}

namespace {

// Brings an index into a list of n entries: 7 with n = 3 gives 2. The negative test comes before
// the cast, which would turn -1 into a huge number and pick the last entry. An empty list also
// gives 0, so callers check for emptiness before indexing.
template <typename T>
T clamp_index(T i, std::size_t n) {
  if (n == 0) return 0;
  if (i < 0) return 0;
  if (static_cast<std::size_t>(i) >= n) return static_cast<T>(n - 1);
  return i;
}

}  // namespace

Sim& sim() {
  static Sim* s = [] {
    auto* p = new Sim;  // lives for the process: SDK calls may come from static destructors
    // No lock is needed, because other threads wait for the static to be initialized. The reset
    // has to come first: it sets the image switches to their defaults and would undo what
    // switches_from_env applies.
    reset_locked(*p, specs_from_env());
    switches_from_env(*p);
    return p;
  }();
  return *s;
}

// Needs c.model filled in, since the ranges, gains and set point come from it. Temperature,
// acquisition and frame data are left alone.
void default_settings(Camera& c) {
  const Model& m = c.model;
  c.read_mode = 4;
  c.acq_mode = 1;
  c.trigger_mode = 0;
  c.ddg_trigger_mode = 0;
  c.fast_ext_trigger = 0;
  c.exposure_req = 0.01;
  c.accumulations = 1;
  c.acc_cycle_req = 0;
  c.kin_cycle_req = 0;
  c.hbin = c.vbin = 1;
  c.hstart = 1;
  c.hend = m.width;
  c.vstart = 1;
  c.vend = m.height;
  c.strack_centre = std::max(1, m.height / 2);
  c.strack_height = 1;
  // One track over the full sensor, 1-based and inclusive at both ends.
  c.mtracks = {{1, m.height}};
  c.rtracks = {{1, m.height}};
  c.crop_active = false;
  c.crop_w = m.width;
  c.crop_h = m.height;
  c.crop_vbin = c.crop_hbin = 1;
  c.crop_left = c.crop_bottom = 1;
  c.hs_type = c.hs_index = c.vs_index = c.preamp_index = c.amplifier = 0;
  c.em_mode = 0;
  c.em_advanced = 0;
  c.em_gain = m.em_ranges[0].low;
  c.vs_amplitude = c.high_capacity = c.baseline_clamp = 0;
  c.shutter_type = c.shutter_mode = c.shutter_close = c.shutter_open = c.shutter_ext = 0;
  c.mcp_gain = m.mcp_gain_low;
  c.ddg_gain = 0;
  c.mcp_gating = 0;
  c.gate_mode = 0;
  c.gate_delay = c.gate_width = c.gate_step = 0;
  c.ddg_gate_delay = c.ddg_gate_width = 0;
  c.ddg_t0 = c.ddg_t1 = c.ddg_t2 = c.ddg_gate_step = 0;
  c.ddg_insertion_delay = c.ddg_intelligate = c.ddg_ioc = 0;
  c.ddg_ioc_freq = 1000.0;
  c.cooler_on = false;
  c.set_point = std::clamp(m.default_set_point, m.temp_min, m.temp_max);
  c.fan_mode = 0;
  c.reached = c.stabilised = c.drifting = false;
  c.in_band_s = 0;
}

void reset_locked(Sim& s, const std::vector<CameraSpec>& specs) {
  // Others may still hold a shared_ptr to an old camera after the list is cleared; the flag tells
  // them it is no longer part of the simulator.
  for (auto& cam : s.cameras) {
    cam->removed = true;
    cam->acq.running = false;
  }
  s.cameras.clear();
  std::int64_t now = now_us();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto cam = std::make_shared<Camera>();
    cam->index = static_cast<int>(i);
    cam->serial = specs[i].serial;
    cam->handle = 1001 + static_cast<int>(i);
    cam->model = family_model(specs[i].family);
    default_settings(*cam);
    cam->ambient = cam->model.ambient_c;
    cam->temperature = cam->ambient;
    // Starts the thermal clock at the reset; from 0 the first update would integrate over the
    // whole steady-clock reading.
    cam->thermal_us = now;
    s.cameras.push_back(std::move(cam));
  }
  s.current = 0;
  s.forced.clear();
  s.status_script.clear();
  s.after_call.clear();
  s.log.clear();
  s.cold_shutdowns = 0;
  s.numbering = true;
  s.noise = true;
  s.light = true;
  s.motion = true;
  s.fast = false;
  // Wakes waiters so that they can see the removed flag.
  s.cv.notify_all();
}

// ---- thermal model -----------------------------------------------------------

void update_thermal(Camera& c, std::int64_t now) {
  // A time at or before the last update changes nothing, so repeated calls do not count an
  // interval twice.
  if (now <= c.thermal_us) return;
  const double total = static_cast<double>(now - c.thermal_us) * 1e-6;
  c.thermal_us = now;
  const Model& m = c.model;
  // Steps of at most one second keep the integration stable and the status
  // timers exact enough; very long gaps take larger steps.
  long steps = static_cast<long>(std::ceil(total));
  // 0.25 s is one step of 0.25 s and 90.5 s is 91 steps just under 1 s; the upper bound limits the
  // work after a long gap.
  steps = std::clamp(steps, 1L, 200000L);
  const double h = total / static_cast<double>(steps);
  const int fan = std::clamp(c.fan_mode, 0, 2);
  const double settle_tau = 10.0;  // s, exponential approach near the target
  const double warm_tau = 180.0;   // s, warming toward ambient
  double t = c.temperature;
  for (long k = 0; k < steps; ++k) {
    if (c.cooler_on) {
      // The coldest temperature this fan speed allows. With ambient 20, temp_min -80 and factor
      // 0.5 it is 20 - 100 * 0.5 = -30, so a set point of -60 is never reached and the target
      // stays at -30.
      const double reach = c.ambient - (c.ambient - m.temp_min) * m.fan_reach_factor[fan];
      const double target = std::max(static_cast<double>(c.set_point), reach);
      const double rate = m.cool_rate_c_min / 60.0 * m.fan_rate_factor[fan];
      // Cooling is linear at the full rate while far away and exponential within rate * settle_tau
      // of the target: at 0.5 degrees/s that is the last 5 degrees.
      t += std::clamp((target - t) / settle_tau, -rate, rate) * h;
      // Measured from the set point, not from the target, so a fan-limited camera does not report
      // that it has arrived.
      const double err = std::fabs(t - c.set_point);
      if (!c.reached && err <= 1.0) {
        c.reached = true;
        c.in_band_s = 0;
      }
      if (c.reached) {
        if (err <= 1.0) {
          c.in_band_s += h;
          // Back in the band the drift ends, but stabilised has to be earned again by a full
          // stabilise_s in the band.
          if (c.drifting) c.drifting = false;
          if (!c.stabilised && c.in_band_s >= m.stabilise_s) c.stabilised = true;
        } else {
          c.in_band_s = 0;
          // Between 1 and 2 degrees off, the band timer restarts but a stabilised camera keeps its
          // status, so small excursions do not make it flicker.
          if (c.stabilised && err > 2.0) {
            c.stabilised = false;
            c.drifting = true;
          }
        }
      }
    } else {
      const double rate = m.warm_rate_c_min / 60.0;
      t += std::clamp((c.ambient - t) / warm_tau, -rate, rate) * h;
    }
  }
  c.temperature = static_cast<float>(t);
}

// The order matters: reached stays set while the camera is stabilised or drifting, so the more
// specific flags are tested first.
unsigned temperature_status(const Camera& c) {
  if (!c.cooler_on) return QCAM_TEMPERATURE_OFF;
  if (c.drifting) return QCAM_TEMPERATURE_DRIFT;
  if (c.stabilised) return QCAM_TEMPERATURE_STABILIZED;
  if (c.reached) return QCAM_TEMPERATURE_NOT_STABILIZED;
  return QCAM_TEMPERATURE_NOT_REACHED;
}

// ---- timing ------------------------------------------------------------------

namespace {

// Pixels per microsecond, so dividing a pixel count by it gives microseconds. Models that list
// periods are inverted: 0.2 us gives 5 MHz. Missing or non-positive speeds fall back to 1.0, which
// also avoids a division by zero.
double pixel_rate_mhz(const Camera& c) {
  const auto& sp = c.model.hs_speeds;
  if (sp.empty()) return 1.0;
  const auto& list = sp[clamp_index(c.amplifier, sp.size())];
  if (list.empty()) return 1.0;
  double v = list[clamp_index(c.hs_index, list.size())];
  if (!(v > 0)) return 1.0;
  return c.model.hs_reported_as_period ? 1.0 / v : v;
}

// Rounds the request to the nearest multiple of the model's step, and never below one step: a
// request of 0 gives one quantum.
double used_exposure(const Camera& c) {
  const double q = c.model.exposure_quantum_s > 0 ? c.model.exposure_quantum_s : 1e-6;
  double used = std::round(c.exposure_req / q) * q;
  return std::max(used, q);
}

int track_count(const Camera& c) {
  switch (c.read_mode) {
    case 1: return static_cast<int>(c.mtracks.size());
    case 2: return static_cast<int>(c.rtracks.size());
    default: return 1;
  }
}

// Only acquisition modes 2, 3 and 4 accumulate; in the others the stored count is ignored.
int accumulations_of(const Camera& c) {
  return (c.acq_mode == 2 || c.acq_mode == 3 || c.acq_mode == 4) ? std::max(1, c.accumulations) : 1;
}

}  // namespace

Shape compute_shape(const Camera& c) {
  const Model& m = c.model;
  switch (c.read_mode) {
    case 0:
    case 3: return {m.width, 1};
    case 1:
    case 2: return {m.width, track_count(c)};
    default:
      if (c.crop_active)
        return {c.crop_w / std::max(1, c.crop_hbin), c.crop_h / std::max(1, c.crop_vbin)};
      // Integer division drops an incomplete last bin: 1000 columns binned by 3 give 333, and one
      // column is left out.
      return {(c.hend - c.hstart + 1) / std::max(1, c.hbin),
              (c.vend - c.vstart + 1) / std::max(1, c.vbin)};
  }
}

Timings compute_timings(const Camera& c) {
  const Model& m = c.model;
  Timings t;
  t.exposure = used_exposure(c);
  // A crop still shifts the rows below it: crop_bottom 11 with crop_h 100 shifts 110 rows.
  const int shifted = c.crop_active ? c.crop_bottom - 1 + c.crop_h : m.height;
  const double vs =
      m.vs_speeds.empty() ? 1.0 : m.vs_speeds[clamp_index(c.vs_index, m.vs_speeds.size())];
  const Shape sh = compute_shape(c);
  // All terms are in microseconds. For a shape of 100 x 10 at 5 MHz with 2 us row overhead the
  // middle term is 10 * (20 + 2) = 220.
  const double us = shifted * vs +
                    sh.height * (sh.width / pixel_rate_mhz(c) + m.row_overhead_us) +
                    m.readout_overhead_us;
  t.readout = us * 1e-6 * std::max(0.0, c.readout_factor);
  const int n = accumulations_of(c);
  // A requested cycle time is a minimum; one shorter than exposure plus readout is stretched to
  // fit.
  t.accumulate = std::max(c.acc_cycle_req, t.exposure + t.readout);
  // Frame transfer overlaps exposure and readout: 10 ms and 30 ms give a period of 30 ms instead
  // of 40 ms.
  const double natural =
      m.frame_transfer ? std::max(t.exposure, t.readout) : t.exposure + t.readout;
  t.frame_period = std::max(c.kin_cycle_req, natural);
  if (c.acq_mode == 5) {
    t.kinetic = t.frame_period;
    t.frame_time = t.exposure + t.readout;
  } else {
    t.kinetic = std::max(c.kin_cycle_req, n * t.accumulate);
    // The last accumulation does not wait out its cycle. With n = 3, a 50 ms cycle, 10 ms exposure
    // and 30 ms readout the image is ready at 2 * 50 + 40 = 140 ms, though the kinetic cycle is at
    // least 150 ms.
    t.frame_time = (n - 1) * t.accumulate + t.exposure + t.readout;
  }
  return t;
}

// ---- image formation parameters ---------------------------------------------

namespace {

// Modes 0 and 1 map settings of 0..255 and 0..4095 linearly to gains of 1..300, so 51 in mode 0
// gives 60.8; other modes take the setting as the gain itself. Without the EM amplifier selected
// the gain is 1.
double em_gain_factor(const Camera& c) {
  const Model& m = c.model;
  if (m.em_amplifier < 0 || c.amplifier != m.em_amplifier) return 1.0;
  if ((m.caps.ulSetFunctions & AC_SETFUNCTION_EMCCDGAIN) == 0) return 1.0;
  const double g = c.em_gain;
  switch (c.em_mode) {
    case 0: return 1.0 + 299.0 * g / 255.0;
    case 1: return 1.0 + 299.0 * g / 4095.0;
    default: return std::max(1.0, g);
  }
}

}  // namespace

namespace {

// The sensor rows and columns that make each image row and column.
void read_ranges(const Camera& c, FrameParams& p) {
  const Model& m = c.model;
  const Shape sh = compute_shape(c);
  switch (c.read_mode) {
    case 0:
      p.rows = {{0, m.height}};
      break;
    case 3: {
      // Centre 100 with height 5 gives bottom 98 and the range [97, 102), rows 98 to 102 counted
      // from 1. An even height has its extra row below the centre.
      const int bottom = c.strack_centre - c.strack_height / 2;
      p.rows = {{bottom - 1, bottom - 1 + c.strack_height}};
      break;
    }
    case 1:
    case 2:
      // From 1-based inclusive to 0-based half-open only the first row moves: {1, 10} becomes [0,
      // 10).
      for (const auto& tr : (c.read_mode == 1 ? c.mtracks : c.rtracks)) p.rows.emplace_back(tr.first - 1, tr.second);
      break;
    default: {
      const int x0 = c.crop_active ? c.crop_left - 1 : c.hstart - 1;
      const int y0 = c.crop_active ? c.crop_bottom - 1 : c.vstart - 1;
      const int hb = std::max(1, c.crop_active ? c.crop_hbin : c.hbin);
      const int vb = std::max(1, c.crop_active ? c.crop_vbin : c.vbin);
      for (int j = 0; j < sh.width; ++j) p.cols.emplace_back(x0 + j * hb, x0 + (j + 1) * hb);
      for (int i = 0; i < sh.height; ++i) p.rows.emplace_back(y0 + i * vb, y0 + (i + 1) * vb);
      break;
    }
  }
  if (p.cols.empty())
    for (int x = 0; x < m.width; ++x) p.cols.emplace_back(x, x + 1);
  // Ranges stay on the sensor whatever the settings say.
  for (auto& r : p.rows) {
    // The first bound is clamped before it serves as the lower limit of the second, so a range
    // wholly off the sensor becomes empty, not reversed.
    r.first = std::clamp(r.first, 0, m.height);
    r.second = std::clamp(r.second, r.first, m.height);
  }
  for (auto& r : p.cols) {
    r.first = std::clamp(r.first, 0, m.width);
    r.second = std::clamp(r.second, r.first, m.width);
  }
}

// Exposure, dark current, gains, noise and light of the settings in force.
void signal_chain(const Camera& c, const Sim& s, FrameParams& p) {
  const Model& m = c.model;
  const Timings t = compute_timings(c);
  p.exposure_s = t.exposure;
  p.accumulations = accumulations_of(c);
  // The model's dark current holds at 20 degrees and halves for each dark_doubling_c below it. The
  // stored temperature is used as it is, so update_thermal has to run first for a current value.
  p.dark_e_s = m.dark_current_e_s * std::exp2((c.temperature - 20.0) / m.dark_doubling_c);
  p.em_gain = em_gain_factor(c);
  p.excess_noise = p.em_gain > 1.0 ? std::sqrt(2.0) : 1.0;
  const double preamp =
      m.preamp_gains.empty() ? 1.0 : m.preamp_gains[clamp_index(c.preamp_index, m.preamp_gains.size())];
  // Pre-amp 2 at 4 electrons per ADU gives 0.5 ADU per electron, or 0.125 with high capacity.
  p.adu_per_e = preamp / m.electrons_per_adu * (c.high_capacity ? 0.25 : 1.0);
  if (!m.read_noise_e.empty()) {
    const auto& rn = m.read_noise_e[clamp_index(c.amplifier, m.read_noise_e.size())];
    if (!rn.empty()) p.read_noise_e = rn[clamp_index(c.hs_index, rn.size())];
  }
  p.baseline_adu = m.baseline_adu;
  double mcp = 1.0;
  // Linear from 1 at setting 0 to 100 at mcp_gain_high; a model with no MCP range keeps 1.
  if (m.mcp_gain_high > 0) mcp = 1.0 + 99.0 * std::max(0, c.mcp_gain) / m.mcp_gain_high;
  const bool shutter_closed =
      (m.caps.ulFeatures & (AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX)) && c.shutter_mode == 2;
  p.flux_scale = (s.light && !shutter_closed) ? m.peak_flux_e_s * mcp : 0.0;
}

}  // namespace

FrameParams frame_params(const Camera& c, const Sim& s) {
  FrameParams p;
  p.width = c.model.width;
  p.height = c.model.height;
  read_ranges(c, p);
  signal_chain(c, s, p);
  p.bit_depth = c.model.bit_depth;
  p.noise = s.noise;
  p.numbering = s.numbering;
  p.motion = s.motion;
  p.fast = s.fast;
  // The product wraps modulo 2^32; as the multiplier is odd, different serials get different
  // seeds, and a serial gets the same one in each run.
  p.seed = static_cast<std::uint32_t>(c.serial) * 2654435761u;
  return p;
}

double expected_dark(const Camera& c, const Sim& s) {
  FrameParams p = frame_params(c, s);
  if (p.rows.empty() || p.cols.empty()) return 0;
  // The first row and column range stand for the image, so with tracks of unequal height the
  // result describes the first track.
  const double area = static_cast<double>(p.rows[0].second - p.rows[0].first) *
                      (p.cols[0].second - p.cols[0].first);
  const double n = p.accumulations;
  // The baseline is added once per accumulation, so two accumulations at 100 ADU start from 200.
  const double v = n * p.baseline_adu + p.dark_e_s * p.exposure_s * n * area * p.em_gain * p.adu_per_e;
  const double top = std::ldexp(1.0, p.bit_depth) - 1.0;
  return std::min(v, top);
}

// ---- frame schedule ----------------------------------------------------------

namespace {

// upto is the total for the acquisition, not an increment. Frames skipped between calls are
// counted together, and only the newest gets its number and time recorded.
void complete(Sim& s, Camera& c, std::uint64_t upto, std::int64_t newest_time) {
  Acquisition& a = c.acq;
  if (upto <= a.completed) return;
  const bool first_of_acquisition = a.completed == 0;
  const std::uint64_t added = upto - a.completed;
  a.completed = upto;
  c.stats.produced += added;
  // With first_number 5 and upto 3 the newest frame is 7 and the next acquisition can go on from
  // 8.
  const auto newest = static_cast<std::uint32_t>(a.first_number + upto - 1);
  c.stats.last_number = newest;
  c.next_number = newest + 1;
  // Waits for the first finished frame, so that data of the previous acquisition keeps the
  // parameters it was taken with.
  if (first_of_acquisition) c.data_params = a.params;
  c.has_data = true;
  c.data_number = newest;
  c.data_time = newest_time;
  s.cv.notify_all();
}

}  // namespace

void advance(Sim& s, Camera& c, std::int64_t now) {
  Acquisition& a = c.acq;
  if (!a.running || a.stuck) return;
  if (a.timing_started) {
    const std::int64_t first_end = a.t0 + a.first_us;
    if (now < first_end) return;
    if (!a.series) {
      // Stamped with the time the frame was due, not the time of this call.
      complete(s, c, a.completed + 1, first_end);
      a.running = false;
      s.cv.notify_all();
      return;
    }
    const std::int64_t period = std::max<std::int64_t>(1, a.period_us);
    // Counts the frame at first_end as well: with first_end 1000, period 100 and now 1250, n = 250
    // / 100 + 1 = 3, and the newest is stamped 1200.
    const auto n = static_cast<std::uint64_t>((now - first_end) / period) + 1;
    complete(s, c, n, first_end + static_cast<std::int64_t>(n - 1) * period);
    return;
  }
  if (a.pending_end != 0 && now >= a.pending_end) {
    const std::int64_t end = a.pending_end;
    // Cleared so that the next call does not complete the same triggered frame again; a series
    // stays running for further triggers.
    a.pending_end = 0;
    complete(s, c, a.completed + 1, end);
    if (!a.series) {
      a.running = false;
      s.cv.notify_all();
    }
  }
}

}  // namespace qcamsim::detail
