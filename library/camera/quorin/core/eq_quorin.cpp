// The camera object: construction, init, destruction, the property-set
// operations, the name tables and the factory of the location library.
#include "eq_quorin.h"

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#include "varox/server.h"

// ---- name tables -----------------------------------------------------------

#define QUORIN_FAMILY_TEXT(id, text, ...) text,
const char* const known_camera_types[kQuorinFamilyCount] = {QUORIN_FAMILIES(QUORIN_FAMILY_TEXT)};
#undef QUORIN_FAMILY_TEXT
const char* const known_emccd_modes[4] = {"0-255", "0-4095", "Linear", "Real EM gain"};
const char* const known_vs_amp_modes[5] = {"Normal", "+1", "+2", "+3", "+4"};
const char* const known_amp_types[4] = {"HDR", "HS", "CONV", "EMCCD"};

namespace {

// Removes the dynamic properties of one table from the location and deletes
// them. The settings cycle (acquisition thread) reads the tables under
// `settings_mx`; rem_property() waits until no client request uses the
// property any more.
void remove_dynamic(EqFct* loc, std::mutex& settings_mx, D_cam_param_float_const* (&table)[32]) {
  for (auto& entry : table) {
    D_cam_param_float_const* p;
    {
      std::lock_guard<std::mutex> lock(settings_mx);
      p = entry;
      entry = nullptr;
    }
    if (p == nullptr) continue;
    loc->rem_property(p);
    delete p;
  }
}

}  // namespace

namespace {

// One row per camera family, in camera_type order: the ulCameraType codes its
// cameras report, and what the plug-in does differently for it.
struct FamilyRow {
  std::array<std::uint32_t, 2> codes;  // 0: none (code 0 is no family)
  FamilyTraits traits;
};

#define QUORIN_FAMILY_ROW(id, text, code_a, code_b, ...) {{code_a, code_b}, {__VA_ARGS__}},
constexpr FamilyRow kFamilies[] = {QUORIN_FAMILIES(QUORIN_FAMILY_ROW)};
#undef QUORIN_FAMILY_ROW
constexpr FamilyTraits kUnsupported = {false, false, false, false, 0};

}  // namespace

int to_camera_type(std::uint32_t ul_camera_type) {
  if (ul_camera_type == 0) return CAMERA_QUORIN_UNSUPPORTED;
  for (std::size_t i = 0; i < std::size(kFamilies); ++i)
    for (std::uint32_t code : kFamilies[i].codes)
      if (code == ul_camera_type) return static_cast<int>(i);
  return CAMERA_QUORIN_UNSUPPORTED;
}

const FamilyTraits& family_traits(int camera_type) {
  return camera_type >= 0 && static_cast<std::size_t>(camera_type) < std::size(kFamilies)
             ? kFamilies[camera_type].traits
             : kUnsupported;
}

// ---- life cycle ------------------------------------------------------------

EqFctQuorin::EqFctQuorin() {
  for (int i = 0; i < 32; ++i) {
    speeds_hs_[i] = nullptr;
    speeds_vs_[i] = nullptr;
    preamp_gain_[i] = nullptr;
  }
  for (varox::TextBuf* b : {&current_hs_str, &current_vs_str, &current_preamp_gain_str, &current_amp_str,
                            &camera_type_str, &emg_mode_str, &emccd_gain_range_str, &vsa_amp_str,
                            &shutter_min_time_range_str, &temp_sts_str})
    b->clear();
  declare_properties();
}

// The dynamic properties are not touched here: the shutdown sequence removes them.
EqFctQuorin::~EqFctQuorin() {
  // Nothing may call into this object once its members start to go: first the
  // host's output thread, then the detached acquisition thread, which works on
  // the object until it has seen its stop request.
  stop_services();
  stop_acquisition_thread_and_wait();
  // Dynamic speed and gain properties exist between bring-up and shutdown; an
  // object destroyed while up would otherwise leak them.
  remove_hs_prop();
  remove_vs_prop();
  remove_preamp_gain_prop();
  std::free(caps);
}

void EqFctQuorin::stop_acquisition_thread_and_wait() {
  if (!thread_alive.load()) return;
  // The stop signal cuts a sleep short; a thread blocked in the SDK's wait for
  // an image is released by cancelling that wait. Real time bounds the wait,
  // so a fast process clock cannot shorten it.
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(10);
  bool cancelled = false;
  while (thread_alive.load() && steady_clock::now() < deadline) {
    stop_camera_thread();
    if (!cancelled && steady_clock::now() > deadline - seconds(9)) {
      CancelWait();
      cancelled = true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (thread_alive.load()) say("~EqFctQuorin(): acquisition thread did not stop");
}

int EqFctQuorin::fct_code() { return 801; }

void EqFctQuorin::init() {
  bcam_base::init();  // camera_unset_ready_flag(), camera_add_to_bcam_list()
  image_rate_.set_descr_value("Frame period (ms)");
  update_settings_.set_descr_value("Parameters settings time (ms)");
  image_send_time_.set_descr_value("Image sending time (ms)");
  g_sts.online(false);
  online();
}

// ---- property set ------------------------------------------------------------

void EqFctQuorin::init_param() {
  bcam::init_param();
  ddg_gate_step_.new_init();
  ddg_ins_delay_.new_init();
  ddg_intel_.new_init();
  ddg_delayn_.new_init();
  ddg_delayp_.new_init();
  ddg_width_.new_init();
  on_chip_on_.new_init();
  on_chip_freq_.new_init();
  current_hs_.new_init();
  current_preamp_gain_.new_init();
  fan_mode_.new_init();
  high_capacity_mode_.new_init();
  n_accumulations_.new_init();
  t_accumulations_.new_init();
  cooler_on_.new_init();
  crop_mode_.new_init();
  emg_mode_.new_init();
  emccd_gain_.new_init();
  emccd_adv_en_.new_init();
  vsa_amp_.new_init();
  shutterex_.new_init();
}

void EqFctQuorin::remove_hs_prop() { remove_dynamic(this, settings_mx, speeds_hs_); }
void EqFctQuorin::remove_preamp_gain_prop() { remove_dynamic(this, settings_mx, preamp_gain_); }
void EqFctQuorin::remove_vs_prop() { remove_dynamic(this, settings_mx, speeds_vs_); }

// ---- simple camera operations -------------------------------------------------

// This camera class has no numeric model code.
bool EqFctQuorin::camera_get_model(int*) { return true; }

int EqFctQuorin::find_cameras_of_type(int) { return 0; }

int EqFctQuorin::camera_get_ebit() { return bit_depth_.value(); }

thread_local bool quorin_quiet_lines = false;

void EqFctQuorin::say(const char* fmt, ...) const {
  if (quorin_quiet_lines) return;
  va_list ap;
  va_start(ap, fmt);
  varox::vprintftostderr(name(), fmt, ap);
  va_end(ap);
}

void EqFctQuorin::say_with_status(const char* fmt, ...) {
  const char* status = cam_error_set();
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, fmt, ap);
  va_end(ap);
  line += status;
  say("%s", line.c_str());
}

void EqFctQuorin::say_episode(FailureEpisode& episode, unsigned result, const char* call, const char* sdk_call) {
  const FailureEpisode::Change change = episode.note(result != QCAM_SUCCESS);
  if (change == FailureEpisode::Change::none) return;
  // Once per episode, so never summed up with the lines of a run of failed readouts.
  const bool quiet = quorin_quiet_lines;
  quorin_quiet_lines = false;
  if (change == FailureEpisode::Change::started) {
    sdk_ret = static_cast<int>(result);
    say_with_status("%s: Failed to %s: Error: ", call, sdk_call);
  } else {
    say("%s: %s works again", call, sdk_call);
  }
  quorin_quiet_lines = quiet;
}

// ---- factory -----------------------------------------------------------------

extern "C" EqFct* varox_create_location(int fct_code) {
  if (fct_code != 801) return nullptr;
  return new EqFctQuorin();
}
