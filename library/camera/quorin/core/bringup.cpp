// Camera selection and bring-up.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "eq_quorin.h"
#include "varox/clock.h"

namespace {

constexpr unsigned kOk = QCAM_SUCCESS;
constexpr int kTableSize = 32;  // entries of each dynamic speed/gain table

}  // namespace

bool EqFctQuorin::camera_select(bool) {
  int32_t count = 0;
  if (GetAvailableCameras(&count) != kOk) {
    say("camera_select(): Failed to obtain number of cameras");
    return true;
  }
  say("camera_select(): Number of cameras: %u", static_cast<unsigned>(count));

  const int number = camera_id_.value();
  if (number < 0) {
    say("camera_select(): Invalid camera number: %d", number);
    return true;
  }
  const std::string dir = init_pat.value();

  // Numbers up to and including the count are indices.
  if (number <= count) {
    int32_t handle = 0;
    if (GetCameraHandle(number, &handle) != kOk) {
      say("camera_select(): Failed to obtain camera handle");
      return true;
    }
    if (SetCurrentCamera(handle) != kOk) {
      say("camera_select(): Failed to set camera");
      return true;
    }
    sdk_ret = static_cast<int>(Initialize(dir.c_str()));
    if (sdk_ret != static_cast<int>(kOk)) {
      char* t = cam_error_set();
      say("camera_init(): Failed to initialize camera/driver: %s init_pat: %s", t, dir.c_str());
      return true;
    }
    varox::clock::sleep_s(1.0);
    int serial = 0;
    sdk_ret = static_cast<int>(GetCameraSerialNumber(&serial));
    if (sdk_ret == static_cast<int>(kOk)) {
      say("camera_select(): Connected to the camera with serial number: %d", serial);
    } else {
      say("camera_select(): Failed to get serial number. err: %d", sdk_ret.load());
      cam_error_set();
    }
    camera_number = number;
    return false;
  }

  // Larger numbers are serial numbers: look at every camera.
  say("camera_select(): Trying to find camera with serial#: %d", number);
  for (int32_t index = 0; index < count; ++index) {
    int32_t handle = 0;
    if (GetCameraHandle(index, &handle) != kOk) continue;
    if (SetCurrentCamera(handle) != kOk) continue;
    sdk_ret = static_cast<int>(Initialize(dir.c_str()));
    if (sdk_ret != static_cast<int>(kOk)) {
      char* t = cam_error_set();
      say("camera_init(): Failed to initialize camera/driver: %s init_pat: %s", t, dir.c_str());
      ShutDown();
      continue;
    }
    varox::clock::sleep_s(1.0);
    int serial = 0;
    if (GetCameraSerialNumber(&serial) != kOk) {
      ShutDown();
      continue;
    }
    if (serial != number) continue;
    camera_number = serial;
    say("camera_select(): Camera with serial#: %d FOUND", serial);
    return false;
  }
  return true;
}

bool EqFctQuorin::camera_init() {
  if (camera_select(false)) return true;
  say("camera_init(): Camera selected: %d ", camera_number.load());

  // The image collector expects big-endian pixel data; swap on a little-endian host.
  const std::uint32_t probe = 0x01020304;
  unsigned char bytes[sizeof probe];
  std::memcpy(bytes, &probe, sizeof probe);
  if (bytes[0] == 0x04) {
    say("camera_init(): BIG endien architecture, will swap data for the image collector");
    swap_image_bytes = true;
  } else {
    swap_image_bytes = false;
  }

  if (camera_get_model(static_cast<char*>(nullptr))) {
    say("camera_init(): Failed to obtain camera model");
    return true;
  }
  if (camera_get_size(nullptr, nullptr)) {
    say("camera_init(): Failed to obtain max image size");
    return true;
  }
  calib_done_.set_value(0);
  frame_counter_.set_value(0);
  if (trigger_mode_.value() == 0) {
    ext_trigger_option_.set_value(0);
    ext_trigger_option_.new_val = ext_trigger_option_.value();
    ext_trigger_option_.changed = false;
  }

  std::free(caps);
  caps = static_cast<QUORINCAPS*>(std::calloc(1, sizeof(QUORINCAPS)));
  if (caps == nullptr) throw std::bad_alloc();
  if (camera_get_capabilities(caps)) {
    say("camera_init(): Failed to obtain camera capabilities");
    return true;
  }

  camera_type = to_camera_type(caps->ulCameraType);
  if (camera_type == CAMERA_QUORIN_UNSUPPORTED) {
    say("camera_init(), Unsupported QUORIN camera type 0x%lX", static_cast<unsigned long>(caps->ulCameraType));
    return true;
  }
  camera_type_str.clear();
  camera_type_str.set(known_camera_types[camera_type]);
  say("camera_init(): Camera type found %d (%s)", camera_type.load(), camera_type_str.str().c_str());

  say("camera_init(): ----------- camera capabilities --------");
  camera_print_capabilities(caps);
  say("camera_init(): ----------------------------------------");
  return false;
}

// GetHeadModel writes up to QCAM_HEAD_MODEL_LEN bytes.
static_assert(sizeof(bcam_base::head_model) >= QCAM_HEAD_MODEL_LEN);

bool EqFctQuorin::camera_get_model(char*) {
  sdk_ret = static_cast<int>(GetHeadModel(head_model));
  if (sdk_ret == static_cast<int>(kOk)) {
    cam_error_set();
    return false;
  }
  char* t = cam_error_set();
  say("get_model(): Failed to set Head model: Error: %s", t);
  return true;
}

bool EqFctQuorin::camera_get_capabilities(void* record) {
  auto* c = static_cast<QUORINCAPS*>(record);
  c->ulSize = sizeof(QUORINCAPS);
  sdk_ret = static_cast<int>(GetCapabilities(c));
  if (sdk_ret == static_cast<int>(kOk)) return false;
  char* t = cam_error_set();
  say("get_capabilities(): Failed to GetCapabilities(): Error: %s", t);
  return true;
}

int EqFctQuorin::camera_get_max_size() {
  const int bits = bit_depth_.value();
  const int bpp = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 24 ? 3 : 4;
  // Computed wide so that an absurd sensor size cannot overflow into a small
  // or negative buffer size.
  const long long size = static_cast<long long>(max_width_.value()) * max_height_.value() * bpp;
  const int result = size > INT_MAX ? INT_MAX : size < 0 ? 0 : static_cast<int>(size);
  say("Max image size: %d bytes", result);
  return result;
}

namespace {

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
};

constexpr Enumeration kHs = {
    "online(): Failed to get number of HSs : Error: %d",
    "Number of HS speeds: %d",
    "--- They are ----",
    "[%d]  %.3f MHz",
    "HS%d Horizontal speed MHz %d",
    "online(): Failed to get %d  HSs : Error: %d",
    "online(): camera reports %d HSs, only the first %d are published",
};
constexpr Enumeration kVs = {
    "online(): Failed to get number of VSs : Error: %d",
    "Number of VS speeds: %d",
    "--- They are ----",
    "[%d]  %f usec/pxl",
    "VS%d Vertical speed us/pix %d",
    "online(): Failed to get %d  VSs : Error: %d",
    "online(): camera reports %d VSs, only the first %d are published",
};
constexpr Enumeration kPreamp = {
    "online(): Failed to get number of PreAmp gains : Error: %d",
    "Number of PreAmp gains: %d",
    " --- They are ----",
    "[%d]  %f ",
    "PREAMGAIN%d preamplifier gain %d",
    "online(): Failed to get %d  Preamplifier Gain : Error: %d",
    "online(): camera reports %d PreAmp gains, only the first %d are published",
};

}  // namespace

// Requested index limited to the list: the value in force, or the last index
// when the value lies past the end.
static void limit_request(D_cam_param_int& cur, int count) {
  const int v = cur.value();
  cur.new_val = v >= count ? count - 1 : v;
}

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

void EqFctQuorin::online() {
  say("online() g_sts() %d, up %d", g_sts.online() ? 1 : 0, camera_up.load() ? 1 : 0);
  if (g_sts.online()) return;
  if (camera_up) {
    g_sts.online(true);
    if (sender_.get_mode() == 1) camera_register_by_sender();
    set_camera_status("Online");
    return;
  }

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

  if (camera_init()) {
    char* t = cam_error_set();
    say("online(): Failed to init camera: Error: %s", t);
    error_code_.set_value(sdk_ret.load());
    return;
  }

  model_.set_value(head_model);
  max_width_.set_value(detector_width.load());
  max_height_.set_value(detector_height.load());

  verify(camera_set_acquisition_mode(), "camera_set_acquisition_mode()");
  verify(camera_set_read_mode(), "camera_set_read_mode()");
  verify(camera_set_trigger(), "camera_set_trigger()");
  verify(camera_set_fast_ext_trigger(), "camera_set_fast_ext_trigger()");
  verify(camera_set_exposure(), "camera_set_exposure()");

  int depth = 0;
  sdk_ret = static_cast<int>(GetBitDepth(0, &depth));
  if (sdk_ret == static_cast<int>(kOk)) {
    bit_depth = depth;
    bit_depth_.set_value(depth);
    if (depth > 0) {
      const unsigned mask = depth >= 32 ? ~0u : (1u << depth) - 1u;
      pixel_bit_mask.fetch_or(static_cast<int>(mask));
    }
  } else {
    char* t = cam_error_set();
    say("online(): Failed to get Bit Depth: Error: %s", t);
  }

  verify(camera_set_image(), "camera_set_image()");
  float actm = 0.001f;
  verify(camera_set_param(CAM_PRM_ACTIME, &actm), "camera_set_param(CAM_PRM_ACTIME, (void*)&actm)");
  verify(camera_set_param(CAM_PRM_KTIME, &actm), "camera_set_param(CAM_PRM_KTIME, (void*)&actm)");
  int indx[2] = {0, 0};
  verify(camera_set_param(CAM_PRM_HSPEED, indx), "camera_set_param(CAM_PRM_HSPEED, (void*)indx)");
  verify(camera_set_param(CAM_PRM_VSPEED, indx), "camera_set_param(CAM_PRM_VSPEED, (void*)indx)");

  verify(camera_set_gain(), "camera_set_gain()");
  if (camera_type == CAMERA_QUORIN_VEGA) {
    verify(camera_set_gate(), "camera_set_gate()");
    verify(camera_set_gate_mode(), "camera_set_gate_mode()");
  }
  verify(camera_set_mcp_gate(), "camera_set_mcp_gate()");
  verify(camera_set_mcp_gain(), "camera_set_mcp_gain()");
  verify(camera_set_shutter(), "camera_set_shutter()");
  verify(camera_ddg_gate_step(), "camera_ddg_gate_step()");
  verify(camera_ddg_insertion_delay(), "camera_ddg_insertion_delay()");
  verify(camera_ddg_intelligate(), "camera_ddg_intelligate()");
  verify(camera_ddg_times(), "camera_ddg_times()");
  verify(camera_set_n_accumulations(), "camera_set_n_accumulations()");
  verify(camera_set_t_accumulations(), "camera_set_t_accumulations()");

  // Speeds and gains into the dynamic properties. Each table holds 32
  // entries; the count and the bounds of the selecting property are limited
  // to what is stored, so that no index past the table can be selected.
  // Returns false when the count could not be read.
  auto enumerate = [this](const Enumeration& e, D_cam_param_int_const& num, D_cam_param_int& cur,
                          D_cam_param_float_const* (&table)[32], auto&& get_count, auto&& get_value,
                          void (EqFctQuorin::*clear_table)()) {
    int nspeed = 0;
    const unsigned r = get_count(&nspeed);
    if (r != kOk) {
      say(e.count_failed, static_cast<int>(r));
      return false;
    }
    say(e.count_line, nspeed);
    say("%s", e.intro);
    const int kept = nspeed > kTableSize ? kTableSize : nspeed;
    if (kept < nspeed) say(e.too_many, nspeed, kept);
    num.set_value(kept);
    cur.set_min(0);
    cur.set_max(kept - 1);
    (this->*clear_table)();  // a set left by an earlier bring-up is replaced
    for (int i = 0; i < kept; ++i) {
      float v = 0.0f;
      const unsigned ri = get_value(i, &v);
      if (ri != kOk) {
        say(e.value_failed, i, static_cast<int>(ri));
        continue;
      }
      say(e.value_line, i, static_cast<double>(v));
      char prop_name[80];
      std::snprintf(prop_name, sizeof prop_name, e.name_format, i, i);
      // Clients may look properties up at any time: the property is complete
      // with its value before it is added to the location.
      auto* p = new D_cam_param_float_const(prop_name, nullptr);
      p->set_value(v);
      {
        std::lock_guard<std::mutex> lock(settings_mx);  // the settings cycle reads the tables
        table[i] = p;
      }
      add_property(p);
    }
    limit_request(cur, kept);
    return true;
  };

  n_hs_.set_value(0);
  if (enumerate(
          kHs, n_hs_, current_hs_, speeds_hs_, [](int* n) { return GetNumberHSSpeeds(0, 0, n); },
          [](int i, float* v) { return GetHSSpeed(0, 0, i, v); }, &EqFctQuorin::remove_hs_prop))
    camera_set_hs();

  n_vs_.set_value(0);
  if (enumerate(
          kVs, n_vs_, current_vs_, speeds_vs_, [](int* n) { return GetNumberVSSpeeds(n); },
          [](int i, float* v) { return GetVSSpeed(i, v); }, &EqFctQuorin::remove_vs_prop))
    camera_set_vs();

  if (enumerate(
          kPreamp, n_preamp_gain_, current_preamp_gain_, preamp_gain_,
          [](int* n) { return GetNumberPreAmpGains(n); }, [](int i, float* v) { return GetPreAmpGain(i, v); },
          &EqFctQuorin::remove_preamp_gain_prop))
    camera_set_preamp_gain();

  int amp = 0;
  sdk_ret = static_cast<int>(GetNumberAmp(&amp));
  if (sdk_ret == static_cast<int>(kOk)) {
    say("Number of amplifiears ON: %d", amp);
    n_amp_.set_value(amp);
    current_amp_.set_min(0);
    current_amp_.set_max(amp - 1);
    limit_request(current_amp_, amp);
    camera_set_output_amp();
  } else {
    char* t = cam_error_set();
    say("online(): Failed to get number of amplifiers: Error: %s", t);
  }

  verify(camera_cooler_control(), "camera_cooler_control()");

  int tmin = 0, tmax = 0;
  sdk_ret = static_cast<int>(GetTemperatureRange(&tmin, &tmax));
  if (sdk_ret == static_cast<int>(kOk)) {
    temp_min_.set_value(static_cast<float>(tmin));
    temp_max_.set_value(static_cast<float>(tmax));
    // Without a valid range there is nothing to limit the set point to.
    const float set_point = temp_set_.value();
    if (static_cast<float>(tmin) > set_point || set_point > static_cast<float>(tmax)) {
      const int mid = (tmin + tmax) / 2;  // truncates toward zero
      say("online(): Temperature from conf file %f is out of limit , setting to %d", static_cast<double>(set_point),
          mid);
      temp_set_.new_val = static_cast<float>(mid);
    }
  } else {
    char* t = cam_error_set();
    say("online(): Failed to get temperature range: Error: %s", t);
  }

  verify(camera_set_temperature(), "camera_set_temperature()");
  verify(camera_set_fan_mode(), "camera_set_fan_mode()");
  verify(camera_set_high_capacity_mode(), "camera_set_high_capacity_mode()");
  verify(camera_set_crop_mode(), "camera_set_crop_mode()");
  verify(camera_set_emccd_gain_mode(), "camera_set_emccd_gain_mode()");
  verify(camera_set_emccd_adv_mode(), "camera_set_emccd_adv_mode()");
  verify(camera_check_emccd_gain_ranges(), "camera_check_emccd_gain_ranges()");
  verify(camera_set_emccd_gain(), "camera_set_emccd_gain()");

  if ((caps->ulSetFunctions & AC_SETFUNCTION_VSAMPLITUDE) != 0) camera_set_vs_clock_voltage();

  if (camera_create_all_buffers(detector_width.load(), detector_height.load(), 2)) {
    say("online(): camera_create_all_buffers() failed !!!");
    g_sts.online(false);
    return;
  }

  camera_up = true;
  g_sts.online(true);
  if (sender_.get_mode() == 1) camera_register_by_sender();
  set_camera_status("Online");
}
