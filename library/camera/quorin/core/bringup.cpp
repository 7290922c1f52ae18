// Bring-up: pushes every configured setting to a freshly selected camera,
// publishes its speeds, gains and ranges, and marks the location online.
#include <cstdio>
#include <mutex>

#include "core/steps.h"
#include "eq_quorin.h"

namespace {

using quorin::call;
using quorin::Step;
using quorin::When;

constexpr unsigned kOk = QCAM_SUCCESS;
constexpr int kTableSize = 32;  // entries of each dynamic speed/gain table

// What differs between the enumerations of horizontal speeds, vertical speeds
// and pre-amplifier gains.
struct Enumeration {
  const char* count_failed;  // "%d": the result code
  const char* count_line;    // "%d": the count
  const char* intro;
  const char* value_line;  // "%d" index, "%f" value
  const char* name_format;
  const char* value_failed;  // "%d" index, "%d" result code
  const char* too_many;      // "%d" count reported, "%d" entries kept
  unsigned (*get_count)(int* n);
  unsigned (*get_value)(int i, float* v);
  varox::PropertyInfo info;  // of each property of the table
};

constexpr Enumeration kHs = {
    "online(): Failed to get number of HSs : Error: %d",
    "Number of HS speeds: %d",
    "--- They are ----",
    "[%d]  %.3f MHz",
    "HS%d Horizontal speed MHz %d",
    "online(): Failed to get %d  HSs : Error: %d",
    "online(): camera reports %d HSs, only the first %d are published",
    [](int* n) { return GetNumberHSSpeeds(0, 0, n); },
    [](int i, float* v) { return GetHSSpeed(0, 0, i, v); },
    {"", "readout"},  // MHz or microseconds per pixel, by family
};
constexpr Enumeration kVs = {
    "online(): Failed to get number of VSs : Error: %d",
    "Number of VS speeds: %d",
    "--- They are ----",
    "[%d]  %f usec/pxl",
    "VS%d Vertical speed us/pix %d",
    "online(): Failed to get %d  VSs : Error: %d",
    "online(): camera reports %d VSs, only the first %d are published",
    [](int* n) { return GetNumberVSSpeeds(n); },
    [](int i, float* v) { return GetVSSpeed(i, v); },
    {"µs", "readout"},
};
constexpr Enumeration kPreamp = {
    "online(): Failed to get number of PreAmp gains : Error: %d",
    "Number of PreAmp gains: %d",
    " --- They are ----",
    "[%d]  %f ",
    "PREAMGAIN%d preamplifier gain %d",
    "online(): Failed to get %d  Preamplifier Gain : Error: %d",
    "online(): camera reports %d PreAmp gains, only the first %d are published",
    [](int* n) { return GetNumberPreAmpGains(n); },
    [](int i, float* v) { return GetPreAmpGain(i, v); },
    {"", "readout"},
};

// Requested index limited to the list: the value in force, or the last index
// when the value lies past the end.
void limit_request(D_cam_param_int& cur, int count) {
  const int v = cur.value();
  cur.new_val = v >= count ? count - 1 : v;
}

bool read_bit_depth(EqFctQuorin& q) {
  int depth = 0;
  q.sdk_ret = static_cast<int>(GetBitDepth(0, &depth));
  if (q.sdk_ret != static_cast<int>(kOk)) {
    q.say_with_status("online(): Failed to get Bit Depth: Error: ");
    return true;
  }
  q.bit_depth = depth;
  q.bit_depth_.set_value(depth);
  if (depth > 0) {
    const unsigned mask = depth >= 32 ? ~0u : (1u << depth) - 1u;
    q.pixel_bit_mask.fetch_or(static_cast<int>(mask));
  }
  return false;
}

// Default accumulation and kinetic cycle times, first speed index.
template <int Param>
bool default_time(EqFctQuorin& q) {
  float actm = 0.001f;
  return q.camera_set_param(Param, &actm);
}
template <int Param>
bool first_speed(EqFctQuorin& q) {
  int indx[2] = {0, 0};
  return q.camera_set_param(Param, indx);
}

// Speeds and gains into the dynamic properties. Each table holds 32 entries;
// the count and the bounds of the selecting property are limited to what is
// stored, so that no index past the table can be selected. Returns true when
// the count could not be read.
bool enumerate(EqFctQuorin& q, const Enumeration& e, D_cam_param_int_const& num, D_cam_param_int& cur,
               D_cam_param_float_const* (&table)[kTableSize], void (EqFctQuorin::*clear_table)()) {
  int nspeed = 0;
  const unsigned r = e.get_count(&nspeed);
  if (r != kOk) {
    q.say(e.count_failed, static_cast<int>(r));
    return true;
  }
  q.say(e.count_line, nspeed);
  q.say("%s", e.intro);
  const int kept = nspeed > kTableSize ? kTableSize : nspeed;
  if (kept < nspeed) q.say(e.too_many, nspeed, kept);
  num.set_value(kept);
  cur.set_min(0);
  cur.set_max(kept - 1);
  (q.*clear_table)();  // a set left by an earlier bring-up is replaced
  for (int i = 0; i < kept; ++i) {
    float v = 0.0f;
    const unsigned ri = e.get_value(i, &v);
    if (ri != kOk) {
      q.say(e.value_failed, i, static_cast<int>(ri));
      continue;
    }
    q.say(e.value_line, i, static_cast<double>(v));
    char prop_name[80];
    std::snprintf(prop_name, sizeof prop_name, e.name_format, i, i);
    // Clients may look properties up at any time: the property is complete
    // with its value before it is added to the location.
    auto* p = new D_cam_param_float_const(prop_name, nullptr);
    p->set_info(&e.info);
    p->set_value(v);
    {
      std::lock_guard<std::mutex> lock(q.settings_mx);  // the settings cycle reads the tables
      table[i] = p;
    }
    q.add_property(p);
  }
  limit_request(cur, kept);
  return false;
}

// The setter of a list runs only when its count could be read.
bool horizontal_speeds(EqFctQuorin& q) {
  q.n_hs_.set_value(0);
  if (enumerate(q, kHs, q.n_hs_, q.current_hs_, q.speeds_hs_, &EqFctQuorin::remove_hs_prop)) return true;
  q.camera_set_hs();
  return false;
}

bool vertical_speeds(EqFctQuorin& q) {
  q.n_vs_.set_value(0);
  if (enumerate(q, kVs, q.n_vs_, q.current_vs_, q.speeds_vs_, &EqFctQuorin::remove_vs_prop)) return true;
  q.camera_set_vs();
  return false;
}

bool preamp_gains(EqFctQuorin& q) {
  if (enumerate(q, kPreamp, q.n_preamp_gain_, q.current_preamp_gain_, q.preamp_gain_,
                &EqFctQuorin::remove_preamp_gain_prop))
    return true;
  q.camera_set_preamp_gain();
  return false;
}

bool amplifiers(EqFctQuorin& q) {
  int amp = 0;
  q.sdk_ret = static_cast<int>(GetNumberAmp(&amp));
  if (q.sdk_ret != static_cast<int>(kOk)) {
    q.say_with_status("online(): Failed to get number of amplifiers: Error: ");
    return true;
  }
  q.say("Number of amplifiears ON: %d", amp);
  q.n_amp_.set_value(amp);
  q.current_amp_.set_min(0);
  q.current_amp_.set_max(amp - 1);
  limit_request(q.current_amp_, amp);
  q.camera_set_output_amp();
  return false;
}

// The range is published and the set point requested inside it. Without a
// valid range there is nothing to limit the set point to.
bool temperature_range(EqFctQuorin& q) {
  int tmin = 0, tmax = 0;
  q.sdk_ret = static_cast<int>(GetTemperatureRange(&tmin, &tmax));
  if (q.sdk_ret != static_cast<int>(kOk)) {
    q.say_with_status("online(): Failed to get temperature range: Error: ");
    return true;
  }
  q.temp_min_.set_value(static_cast<float>(tmin));
  q.temp_max_.set_value(static_cast<float>(tmax));
  const float set_point = q.temp_set_.value();
  if (static_cast<float>(tmin) > set_point || set_point > static_cast<float>(tmax)) {
    const int mid = (tmin + tmax) / 2;  // truncates toward zero
    q.say("online(): Temperature from conf file %f is out of limit , setting to %d", static_cast<double>(set_point),
          mid);
    q.temp_set_.new_val = static_cast<float>(mid);
  }
  return false;
}

// In this order: the geometry follows the read mode, the speed indices the
// timing, the EM gain its mode and range. A failed step never stops the
// sequence; steps without a text print their own failure lines.
constexpr Step kBringUp[] = {
    {call<&EqFctQuorin::camera_set_acquisition_mode>, "camera_set_acquisition_mode()"},
    {call<&EqFctQuorin::camera_set_read_mode>, "camera_set_read_mode()"},
    {call<&EqFctQuorin::camera_set_trigger>, "camera_set_trigger()"},
    {call<&EqFctQuorin::camera_set_fast_ext_trigger>, "camera_set_fast_ext_trigger()"},
    {call<&EqFctQuorin::camera_set_exposure>, "camera_set_exposure()"},
    {read_bit_depth, nullptr},
    {call<&EqFctQuorin::camera_set_image>, "camera_set_image()"},
    {default_time<CAM_PRM_ACTIME>, "camera_set_param(CAM_PRM_ACTIME, (void*)&actm)"},
    {default_time<CAM_PRM_KTIME>, "camera_set_param(CAM_PRM_KTIME, (void*)&actm)"},
    {first_speed<CAM_PRM_HSPEED>, "camera_set_param(CAM_PRM_HSPEED, (void*)indx)"},
    {first_speed<CAM_PRM_VSPEED>, "camera_set_param(CAM_PRM_VSPEED, (void*)indx)"},
    {call<&EqFctQuorin::camera_set_gain>, "camera_set_gain()"},
    {call<&EqFctQuorin::camera_set_gate>, "camera_set_gate()", When::intensified},
    {call<&EqFctQuorin::camera_set_gate_mode>, "camera_set_gate_mode()", When::intensified},
    {call<&EqFctQuorin::camera_set_mcp_gate>, "camera_set_mcp_gate()"},
    {call<&EqFctQuorin::camera_set_mcp_gain>, "camera_set_mcp_gain()"},
    {call<&EqFctQuorin::camera_set_shutter>, "camera_set_shutter()"},
    {call<&EqFctQuorin::camera_ddg_gate_step>, "camera_ddg_gate_step()"},
    {call<&EqFctQuorin::camera_ddg_insertion_delay>, "camera_ddg_insertion_delay()"},
    {call<&EqFctQuorin::camera_ddg_intelligate>, "camera_ddg_intelligate()"},
    {call<&EqFctQuorin::camera_ddg_times>, "camera_ddg_times()"},
    {call<&EqFctQuorin::camera_set_n_accumulations>, "camera_set_n_accumulations()"},
    {call<&EqFctQuorin::camera_set_t_accumulations>, "camera_set_t_accumulations()"},
    {horizontal_speeds, nullptr},
    {vertical_speeds, nullptr},
    {preamp_gains, nullptr},
    {amplifiers, nullptr},
    {call<&EqFctQuorin::camera_cooler_control>, "camera_cooler_control()"},
    {temperature_range, nullptr},
    {call<&EqFctQuorin::camera_set_temperature>, "camera_set_temperature()"},
    {call<&EqFctQuorin::camera_set_fan_mode>, "camera_set_fan_mode()"},
    {call<&EqFctQuorin::camera_set_high_capacity_mode>, "camera_set_high_capacity_mode()"},
    {call<&EqFctQuorin::camera_set_crop_mode>, "camera_set_crop_mode()"},
    {call<&EqFctQuorin::camera_set_emccd_gain_mode>, "camera_set_emccd_gain_mode()"},
    {call<&EqFctQuorin::camera_set_emccd_adv_mode>, "camera_set_emccd_adv_mode()"},
    {call<&EqFctQuorin::camera_check_emccd_gain_ranges>, "camera_check_emccd_gain_ranges()"},
    {call<&EqFctQuorin::camera_set_emccd_gain>, "camera_set_emccd_gain()"},
    {call<&EqFctQuorin::camera_set_vs_clock_voltage>, nullptr, When::vs_amplitude},
};

}  // namespace

// The once-only flags of the setters push every setting at the first bring-up
// of the process only. A later bring-up (recovery after the camera went away
// and came back with its defaults) must push them again, so every camera
// parameter is marked as requested.
void EqFctQuorin::mark_all_settings_changed() {
  for (D_fct* p : properties()) {
    if (auto* i = dynamic_cast<D_cam_param_int*>(p)) {
      i->changed = true;
    } else if (auto* f = dynamic_cast<D_cam_param_float*>(p)) {
      f->changed = true;
    } else if (auto* r = dynamic_cast<D_cam_param_iiii*>(p)) {
      r->changed = true;
    }
  }
}

// Before the camera is selected: defaults, every setting requested, status
// "Setting UP".
void EqFctQuorin::prepare_bring_up() {
  init_param();
  mark_all_settings_changed();
  pinned_on_.set_max(1);
  pinned_on_.set_value(1);
  pinned_on_.new_val = pinned_on_.value();
  pinned_on_.changed = false;
  exposure_.set_max(600.0f);

  sdk_ret = DRV_SETTING_UP;
  cam_error_set();
  set_camera_status("Setting UP");
}

void EqFctQuorin::mark_online() {
  g_sts.online(true);
  if (sender_.get_mode() == 1) camera_register_by_sender();
  set_camera_status("Online");
}

void EqFctQuorin::online() {
  say("online() g_sts() %d, up %d", g_sts.online() ? 1 : 0, camera_up.load() ? 1 : 0);
  if (g_sts.online()) return;
  if (camera_up) {
    mark_online();
    return;
  }

  prepare_bring_up();
  if (camera_init()) {
    say_with_status("online(): Failed to init camera: Error: ");
    error_code_.set_value(sdk_ret.load());
    return;
  }

  model_.set_value(head_model);
  max_width_.set_value(detector_width.load());
  max_height_.set_value(detector_height.load());

  quorin::run_steps(*this, kBringUp);

  if (camera_create_all_buffers(detector_width.load(), detector_height.load(), 2)) {
    say("online(): camera_create_all_buffers() failed !!!");
    g_sts.online(false);
    return;
  }
  camera_up = true;
  mark_online();
}
