// Camera location for the Quorin camera families (function code 801).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <span>
#include <string>

#include "qcamsdk.h"
#include "sdk/optional_calls.h"
#include "varox/bcam.h"
#include "varox/printing.h"
#include "varox/property_info.h"

// What the plug-in does differently per camera family.
struct FamilyTraits {
  // Intensified (MCP gain and gating, delay generator trigger, on-chip
  // integration); accumulation is tried whatever the capability bits say.
  bool intensified;
  bool single_track;    // a single track goes with every image geometry
  bool hs_in_mhz;       // horizontal speeds in MHz, else microseconds per pixel
  bool no_cycle_time;   // the accumulation cycle time cannot be set
  int amp_name_offset;  // known_amp_types index of output amplifier 0
};

// The camera families, one row each, in camera_type order from 0: the
// enumerator after CAMERA_QUORIN_, the "CAMERA.TYPE" text, the ulCameraType
// codes its cameras report (0: none; code 0 is no family) and its traits
// (intensified, single_track, hs_in_mhz, no_cycle_time, amp_name_offset).
// The enumeration, known_camera_types and to_camera_type() are made from it.
#define QUORIN_FAMILIES(X)                                                                     \
  X(VEGA, "Vegat", 5, 18, true, true, false, false, 0)                                         \
  X(DUNE, "Dune", 7, 14, false, true, true, false, 0)                                          \
  X(KITE, "Kite", 13, 0, false, false, true, true, 0)                                          \
  X(EXA, "Exa", 1, 0, false, true, true, false, 0)                                             \
  X(EXA_ULTRA, "Exa ultra", 21, 0, false, true, true, false, 2) /* no HDR and HS amplifiers */ \
  X(NORRA, "norra", 8, 0, false, false, false, false, 0)

#define QUORIN_FAMILY_ENUMERATOR(id, ...) CAMERA_QUORIN_##id,
enum quorin_camera_types { CAMERA_QUORIN_UNSUPPORTED = -1, QUORIN_FAMILIES(QUORIN_FAMILY_ENUMERATOR) };
#undef QUORIN_FAMILY_ENUMERATOR

#define QUORIN_FAMILY_ONE(...) +1
inline constexpr std::size_t kQuorinFamilyCount = 0 QUORIN_FAMILIES(QUORIN_FAMILY_ONE);
#undef QUORIN_FAMILY_ONE

// Own status codes of the location, sharing the slot of the SDK results.
enum server_status { DRV_SHUTTING_DOWN = 3, DRV_OFF = 4, DRV_SETTING_UP = 5 };

// The traits of a camera_type value; an unsupported camera has none.
const FamilyTraits& family_traits(int camera_type);

// A failure that lasts: an SDK call made at every image or every setter that
// keeps failing is reported when it starts failing and when it works again,
// not at every call.
class FailureEpisode {
 public:
  enum class Change { none, started, ended };
  // The outcome of one call; says whether it began or ended an episode.
  Change note(bool failed) {
    if (failing_.exchange(failed) == failed) return Change::none;
    return failed ? Change::started : Change::ended;
  }

 private:
  std::atomic<bool> failing_{false};
};

class EqFctQuorin : public bcam {
 public:
  EqFctQuorin();
  ~EqFctQuorin() override;

  int fct_code() override;
  void update() override;
  void online() override;
  void init() override;

  bool camera_select(bool) override;
  bool camera_init() override;
  bool is_trigger_mode_available() override;
  bool camera_start_acquisition() override;
  bool camera_stop_acquisition() override;
  bool camera_bkg_subst_on() override;
  bool camera_bkg_subst_off() override;
  bool camera_set_image_header(mirb_image_ext_frame_head* hd) override;
  bool camera_status(int* sts) override;
  bool camera_is_image_ready(bool mode) override;
  bool camera_get_size(int* wd, int* ht) override;
  int camera_get_ebit() override;
  bool camera_make_calibr() override;
  char* cam_error_set() override;
  // The text of a status code, as cam_error_set() shows it.
  static const char* status_text(int code);
  bool camera_save_data(img_header* hd) override;
  int camera_get_max_size() override;
  bool camera_start_thread() override;
  // Missing images took the location offline and acquisition resumes when it is back.
  bool acquisition_wanted() const override { return start_.value() != 0 || resume_start.load(); }
  bool stop_camera_thread() override;
  bool acquisition_thread_alive() const override { return thread_alive.load(); }
  int camera_update_settings() override;
  std::mutex* settings_cycle_mutex() override { return &settings_mx; }
  int find_cameras_of_type(int) override;
  bool camera_get_model(char* model) override;
  bool camera_get_model(int* model) override;

  // ---- core ----
  void init_param() override;
  // What other layers know of each property of the object (core/declarations.cpp).
  static std::span<const varox::PropertyDeclaration> declarations();
  void declare_properties();
  void remove_hs_prop();
  void remove_preamp_gain_prop();
  void remove_vs_prop();
  // Stops the acquisition thread and waits (bounded) until it has ended.
  void stop_acquisition_thread_and_wait();
  bool camera_get_capabilities(void* caps);
  void mark_all_settings_changed();
  bool initialize_current(const std::string& dir);
  bool select_by_index(int number);
  bool select_by_serial(int number, int32_t count);
  void prepare_bring_up();
  void mark_online();
  void supervise();
  void shutdown_step();
  void finish_shutdown();
  bool unknown_temperature_step(bool status_answered);

  // ---- acquisition ----
  bool wait_for_abort(int retries);
  struct Readout;  // one image of camera_save_data
  bool take_background_request();
  void skip_event();
  bool wait_for_image(Readout& r);
  bool expose(Readout& r);
  bool poll_until_idle(const Readout& r, int camsts);
  bool wait_for_frame();
  void set_geometry(Readout& r) const;
  bool read_pixels(Readout& r);
  void take_readout_buffer(Readout& r);
  void keep_as_background(const Readout& r);
  void deliver_image(const Readout& r);
  void publish_image_status();
  // Frames lost in run-till-abort (FRAMES.LOST): see acquisition/lost_frames.cpp.
  void lost_frames_series_started();
  std::int64_t frames_acquired();
  bool frame_already_read();
  bool read_series_frame(Readout& r);
  void lost_frames_after_readout(std::int64_t acquired);
  void lost_frames_run_ended() { lost_frames_new_run = true; }
  // FRAMES.LOST when the camera library cannot count frames.
  static constexpr int kFramesLostUnknown = -1;

  // ---- optional calls of the camera library (sdk/optional_calls.h) ----
  const quorin_sdk::OptionalCalls& optional_calls() const;
  void report_optional_calls();

  // ---- modes and geometry ----
  bool camera_set_read_mode();
  bool camera_set_acquisition_mode();
  bool camera_set_image();
  bool camera_set_strack();
  bool camera_set_track_parameters(int num, int height, int offset, int* botton, int* gap);
  bool camera_track_param(int nm, void* param);
  bool camera_set_crop_mode();

  // ---- exposure, timing and accumulation ----
  bool camera_set_exposure();
  bool camera_set_n_accumulations();
  bool camera_set_t_accumulations();
  void camera_get_acq_timing();
  bool camera_set_param(int type, void* param);
  bool camera_get_parameters(float* exp, float* accumulate, float* kinetic);
  bool camera_change_on_chip_mode();

  // ---- trigger and shutter ----
  bool camera_set_trigger();
  bool camera_set_fast_ext_trigger();
  bool camera_set_shutter();

  // ---- intensifier and gate ----
  bool camera_set_gain();
  bool camera_set_gate();
  bool camera_set_gate_mode();
  bool camera_set_mcp_gate();
  bool camera_set_mcp_gain();
  bool camera_ddg_gate_step();
  bool camera_ddg_insertion_delay();
  bool camera_ddg_intelligate();
  bool camera_ddg_times();

  // ---- readout electronics ----
  bool camera_set_high_capacity_mode();
  bool camera_set_hs();
  bool camera_set_vs();
  bool camera_set_preamp_gain();
  bool camera_set_output_amp();
  bool camera_set_emccd_gain_mode();
  bool camera_check_emccd_gain_ranges();
  bool camera_set_emccd_gain();
  bool camera_set_emccd_adv_mode();
  bool camera_set_vs_clock_voltage();

  // ---- thermal ----
  bool camera_set_cooler_on();
  bool camera_set_cooler_off();
  bool camera_set_temperature();
  bool camera_get_temperature();
  bool camera_get_cooler_status();
  bool camera_cooler_control();
  bool camera_set_fan_mode();

  const FamilyTraits& family() const { return family_traits(camera_type.load()); }

  // ---- capability tests: false while no capability record is held ----
  // True when any bit of `mask` is set in `field` of the capability record.
  bool has_cap(std::uint32_t QUORINCAPS::*field, std::uint32_t mask) const {
    return caps != nullptr && (caps->*field & mask) != 0;
  }
  bool supports(std::uint32_t feature) const { return has_cap(&QUORINCAPS::ulFeatures, feature); }
  bool has_set_function(std::uint32_t mask) const { return has_cap(&QUORINCAPS::ulSetFunctions, mask); }

  // ---- diagnostics ----
  int verify(int ret, const char* func);
  void camera_print_capabilities(void* caps);
  void camera_print_optional_calls(const quorin_sdk::OptionalCalls& calls);

  // ---- apply-on-change pattern shared by the setters ----
  // A request is pending when the requested value differs from the value in
  // force (floats compare as floats: a NaN request is always pending) or the
  // changed flag is set.
  template <class P>
  static bool pending(const P& p) {
    return !(p.new_val.load() == p.value()) || p.changed.load();
  }
  // The gate: true when the setter has work (its first call, or a pending
  // request on any of its properties). Clears the once-only flag.
  template <class... P>
  static bool gate(std::atomic<bool>& first, const P&... props) {
    bool was_first = first.exchange(false);
    return was_first || (pending(props) || ...);
  }
  // Withdraws requests: the requested value becomes the value in force.
  template <class... P>
  static void withdraw(P&... props) {
    (withdraw_one(props), ...);
  }
  // Stores a value and clears the changed flag when the request equals it.
  template <class P, class V>
  static void accept(P& p, V v) {
    store_value(p, v);
    if (p.new_val.load() == p.value()) p.changed = false;
  }
  // The success path: the value stored, the last code ("OK") published.
  template <class P, class V>
  bool applied(P& p, V v) {
    accept(p, v);
    cam_error_set();
    return false;
  }
  // The end of a refusal or failure whose line is printed: requests withdrawn.
  template <class... P>
  static bool withdrawn(P&... props) {
    withdraw(props...);
    return true;
  }
  // The not-supported refusal: 20991 published, the line printed, requests withdrawn.
  template <class... P>
  bool refuse_not_supported(const char* line, P&... props) {
    sdk_ret = QCAM_NOT_SUPPORTED;
    cam_error_set();
    say("%s", line);
    withdraw(props...);
    return true;
  }

  // One diagnostic line with the location name in front.
  void say(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // A failure line: publishes the status in sdk_ret (cam_error_set) and prints
  // the formatted text followed by the status text.
  void say_with_status(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The result of an SDK call whose failure changes nothing else, reported
  // once per episode: when it starts failing, the result goes into sdk_ret
  // and "<call>: Failed to <sdk_call>: Error: <status>" is printed; when it
  // works again, "<call>: <sdk_call> works again".
  void say_episode(FailureEpisode& episode, unsigned result, const char* call, const char* sdk_call);

  // ---- members ----
  QUORINCAPS* caps = nullptr;
  std::atomic<int> camera_type{0};

  D_spectrum image_rate_{"IMGRATE time between images", 8192, this, false};
  D_spectrum update_settings_{"UPDSETS time for settings update", 8192, this, false};
  D_cam_param_float ddg_gate_step_{"DDG.STEP gate step 25ps - 25 s", 0.0f, 25.0f, this};
  D_cam_param_int ddg_ins_delay_{"DDG.INDEL insertion delay 0-normal 1-fast", 0, 1, this};
  D_cam_param_int ddg_intel_{"DDG.INTL 0 - MCP gating Off 1- On, not available if DDG.INDEL=1", 0, 1, this};
  D_cam_param_float ddg_delayn_{"DDG.DELAYNS delay in ns (16ns resolution)", 0.0f, 2.5e10f, this};
  D_cam_param_float ddg_delayp_{"DDG.DELAYPS delay in ps (25ps resolution)", 0.0f, 2.5e13f, this};
  D_cam_param_float ddg_width_{"DDG.PWDTH pulse width (25ps resolution)", 0.0f, 2.5e13f, this};
  D_cam_param_int n_accumulations_{"N.ACCUM  number of accumulations", 0, 1000, this};
  D_cam_param_float t_accumulations_{"TIME.ACCUM  cycle time of accumulations (sec)", 0.0f, 120.0f, this};
  D_cam_param_int on_chip_on_{"ONCHIP.ON ON(1) OFF(0) on-chip integration", 0, 1, this};
  D_cam_param_float on_chip_freq_{"ONCHIP.FREQ frequency for on-chip integration", 5.0f, 50000.0f, this};
  D_cam_param_int_const on_chip_pulses_{"ONCHIP.PULS  number of pulses integrated in on-chip integration (RO)", this};
  D_cam_param_int_const n_hs_{"HS.NUM   number of horizontal speeds", this};
  D_cam_param_float_const* speeds_hs_[32];
  D_cam_param_int current_hs_{"HS.CUR   current horizontal speed", 0, 0, this};
  varox::TextBuf current_hs_str;
  D_cam_param_str_const current_hs_str_{"HS.VAL value of current  horizontal speed", &current_hs_str, 80, this};
  D_cam_param_int_const n_vs_{"VS.NUM   number of vertical speeds", this};
  D_cam_param_float_const* speeds_vs_[32];
  D_cam_param_int current_vs_{"VS.CUR   current vertical speed", 0, 0, this};
  varox::TextBuf current_vs_str;
  D_cam_param_str_const current_vs_str_{"VS.VAL value of current vertical speed", &current_vs_str, 80, this};
  D_cam_param_int_const n_preamp_gain_{"PREAMP.GAIN.NUM   number of preamplifier gains", this};
  D_cam_param_float_const* preamp_gain_[32];
  D_cam_param_int current_preamp_gain_{"PREAMP.GAIN.CUR   current preamplifier gain", 0, 0, this};
  varox::TextBuf current_preamp_gain_str;
  D_cam_param_str_const current_preamp_gain_str_{"PREAMP.GAIN.VAL value of current preamplifier gain", &current_preamp_gain_str, 80, this};
  D_cam_param_int_const n_amp_{"AMP.NUM   number of output amplifiers", this};
  D_cam_param_int current_amp_{"AMP.CUR   current output amplifier", 0, 0, this};
  varox::TextBuf current_amp_str;
  D_cam_param_str_const current_amp_str_{"AMP.VAL name of current amplifier", &current_amp_str, 80, this};
  D_cam_param_int crop_mode_{"CROP.MODE setting on(1) off(0) crop mode if available", 0, 1, this};
  D_cam_param_float fan_mode_{"FAN.MODE 0-full, 1-low, 2-off", 0.0f, 2.0f, this};
  D_cam_param_int high_capacity_mode_{"HIGHCAP.MODE High Capacity mode (Off-0, On-1)", 0, 2, this};
  varox::TextBuf camera_type_str;
  D_cam_param_str_const camera_type_str_{"CAMERA.TYPE QUORIN camera type", &camera_type_str, 80, this};
  D_cam_param_int cooler_on_{"COOLER.ON Cooler control 0-off, 1-on", 0, 1, this};
  D_cam_param_int emg_mode_{"EMCCD.GAIN.MODE EM gain mode (0,..3)", 0, 3, this};
  varox::TextBuf emg_mode_str;
  D_cam_param_str_const emd_mode_str_{"EMCCD.GAIN.MODE.NAME EM gain mode name", &emg_mode_str, 80, this};
  D_cam_param_int emccd_gain_{"EMCCD.GAIN.VAL  EMCCD gain value", 0, 10000, this};
  varox::TextBuf emccd_gain_range_str;
  D_cam_param_str_const emccd_gain_range_{"EMCCD.GAIN.RANGE EMCCD gain value range", &emccd_gain_range_str, 80, this};
  D_cam_param_int emccd_adv_en_{"EMCCD.HIGH.ON  Enables/Disables access to higher EM gain levels ", 0, 1, this};
  D_cam_param_int vsa_amp_{"VSA.VOL.VAL  amplitude of the Vertical Clock Voltage (0,1,2,3,4)", 0, 4, this};
  varox::TextBuf vsa_amp_str;
  D_cam_param_str_const vsa_amp_str_{"VSA.VOL.NAME  amplitude of the Vertical Clock Voltage name", &vsa_amp_str, 80, this};
  D_cam_param_int shutterex_{"SHUTTER.EX external shutter mode (0,1,2,4,5)", 0, 5, this};
  varox::TextBuf shutter_min_time_range_str;
  D_cam_param_str_const shutter_min_time_range_{"SHUTTER.MIN.TIME Shutter min open/close time values", &shutter_min_time_range_str, 80, this};
  D_cam_param_int_const features_{"FEATURES.AVAILABLE mask of availablke features according to SDK", this};
  D_cam_param_int_const setfuncs_{"SETFUNC.AVAILABLE mask of availablke set functions according to SDK", this};
  std::uint16_t control = 0;

  // Serialises the settings cycle between the acquisition and the update thread.
  std::mutex settings_mx;

  // Acquisition thread liveness: set by the thread while it runs.
  std::atomic<bool> thread_alive{false};

  // Supervisor state, per location: missing-image episodes of this run, update
  // periods spent waiting for an idle camera at shutdown, failed temperature
  // reads at shutdown.
  std::atomic<int> no_trig_cnt{0};
  std::atomic<int> idle_cnt{0};
  std::atomic<int> nbt{0};
  // Images the acquisition thread has read, and their count at the last
  // missing-image episode (update thread only): images in between end the
  // run of episodes.
  std::atomic<std::uint64_t> images_taken{0};
  std::uint64_t images_at_episode = 0;
  // Acquisition was on when missing images took the location offline: it is
  // switched on again once the camera is back.
  std::atomic<bool> resume_start{false};
  // The last temperature read gave no temperature, and its status.
  FailureEpisode temp_read_failed;
  std::atomic<int> temp_read_status{0};
  // Calls whose failures are reported once per episode (say_episode).
  FailureEpisode abort_status_episode;    // GetStatus before a setting is changed
  FailureEpisode baseline_clamp_episode;  // SetBaselineClamp at every start
  // The code whose text and number cam_error_set() wrote last.
  std::atomic<int> status_shown{0};
  // Seconds one image takes with the settings in force (exposure and
  // readout, as the camera reports its cycle); 0 until known.
  std::atomic<float> image_cycle_s{0.0f};
  // Run-till-abort frames the camera completed and the readout never got.
  // A run may hold several series (each start of the camera); the counts are
  // the acquisition thread's, the run flag is set when it goes idle.
  struct LostFrames {
    std::int64_t earlier = 0;  // lost in the earlier series of this run
    std::int64_t reads = 0;    // frames read in the current series
    std::int64_t lost = 0;     // lost in the current series, at the last readout
    // The camera's count after the last frame read in this series (-1:
    // nothing read yet, or the camera cannot tell).
    std::int64_t counted = -1;
    bool no_count_said = false;  // the camera's count failed: said once per run
  } lost_frames;
  std::atomic<bool> lost_frames_new_run{true};
  // The camera library's optional calls: those of the loaded library, taken
  // at the first bring-up unless set before (a test models a library that
  // lacks them).
  std::atomic<const quorin_sdk::OptionalCalls*> sdk_optional{nullptr};

 private:
  // Through the property, so that subscribers of the location learn of it.
  template <class P>
  static void withdraw_one(P& p) {
    p.reset_new_val();
  }
  static void store_value(D_cam_param_iiii& p, IIII v) { p.set_value(&v); }
  template <class P, class V>
  static void store_value(P& p, V v) {
    p.set_value(v);
  }
};

// Set on the acquisition thread while a long run of failed readouts is in
// progress: its lines are then summed up instead of printed one by one.
extern thread_local bool quorin_quiet_lines;

// Name tables.
extern const char* const known_camera_types[kQuorinFamilyCount];
extern const char* const known_emccd_modes[4];
extern const char* const known_vs_amp_modes[5];
extern const char* const known_amp_types[4];

// ulCameraType of the capability record -> camera family.
int to_camera_type(std::uint32_t ul_camera_type);

// ---- the settings cycle ------------------------------------------------------

namespace quorin {

// Which cameras a step runs on.
enum class When {
  always,
  intensified,   // only on an intensified camera
  vs_amplitude,  // only when the camera can set the vertical clock amplitude
};

struct Step {
  bool (*run)(EqFctQuorin&);  // true: the step failed
  const char* text;           // call text of the failure line; null: no line
  When when = When::always;
};

// A member operation as a step.
template <bool (EqFctQuorin::*Operation)()>
bool call(EqFctQuorin& q) {
  return (q.*Operation)();
}

// The settings cycle (camera_update_settings()): one step per setter.
// In this order: later steps read what earlier ones settled (the fast external
// trigger follows the trigger mode, the accumulations follow the exposure, the
// crop mode follows the image geometry, the EM gain follows its mode).
inline constexpr Step kSettingsCycle[] = {
    {call<&EqFctQuorin::camera_set_read_mode>, "camera_set_read_mode()"},
    {call<&EqFctQuorin::camera_set_acquisition_mode>, "camera_set_acquisition_mode()"},
    {call<&EqFctQuorin::camera_set_trigger>, "camera_set_trigger()"},
    {call<&EqFctQuorin::camera_set_fast_ext_trigger>, "camera_set_fast_ext_trigger()"},
    {call<&EqFctQuorin::camera_set_exposure>, "camera_set_exposure()"},
    {call<&EqFctQuorin::camera_set_shutter>, "camera_set_shutter()"},
    {call<&EqFctQuorin::camera_set_image>, "camera_set_image()"},
    {call<&EqFctQuorin::camera_set_n_accumulations>, "camera_set_n_accumulations()"},
    {call<&EqFctQuorin::camera_set_t_accumulations>, "camera_set_t_accumulations()"},
    {call<&EqFctQuorin::camera_set_gain>, "camera_set_gain()"},
    {call<&EqFctQuorin::camera_set_gate>, "camera_set_gate()", When::intensified},
    {call<&EqFctQuorin::camera_set_gate_mode>, "camera_set_gate_mode()", When::intensified},
    {call<&EqFctQuorin::camera_set_mcp_gate>, "camera_set_mcp_gate()"},
    {call<&EqFctQuorin::camera_set_mcp_gain>, "camera_set_mcp_gain()"},
    {call<&EqFctQuorin::camera_set_emccd_gain_mode>, "camera_set_emccd_gain_mode()"},
    {call<&EqFctQuorin::camera_set_emccd_adv_mode>, "camera_set_emccd_adv_mode()"},
    {call<&EqFctQuorin::camera_set_emccd_gain>, "camera_set_emccd_gain()"},
    {call<&EqFctQuorin::camera_set_vs_clock_voltage>, "camera_set_vs_clock_voltage()", When::vs_amplitude},
    {call<&EqFctQuorin::camera_make_calibr>, "camera_make_calibr()"},
    {call<&EqFctQuorin::camera_set_temperature>, "camera_set_temperature()"},
    {call<&EqFctQuorin::camera_get_temperature>, "camera_get_temperature()"},
    {call<&EqFctQuorin::camera_set_fan_mode>, "camera_set_fan_mode()"},
    {call<&EqFctQuorin::camera_cooler_control>, "camera_cooler_control()"},
    {call<&EqFctQuorin::camera_set_high_capacity_mode>, "camera_set_high_capacity_mode()"},
    {call<&EqFctQuorin::camera_set_crop_mode>, "camera_set_crop_mode()"},
    {call<&EqFctQuorin::camera_ddg_gate_step>, "camera_ddg_gate_step()"},
    {call<&EqFctQuorin::camera_ddg_insertion_delay>, "camera_ddg_insertion_delay()"},
    {call<&EqFctQuorin::camera_ddg_intelligate>, "camera_ddg_intelligate()"},
    {call<&EqFctQuorin::camera_ddg_times>, "camera_ddg_times()"},
    {call<&EqFctQuorin::camera_change_on_chip_mode>, "camera_change_on_chip_mode()"},
    {call<&EqFctQuorin::camera_set_hs>, "camera_set_hs()"},
    {call<&EqFctQuorin::camera_set_vs>, "camera_set_vs()"},
    {call<&EqFctQuorin::camera_set_preamp_gain>, "camera_set_preamp_gain()"},
    {call<&EqFctQuorin::camera_set_output_amp>, "camera_set_output_amp()"},
    {call<&EqFctQuorin::camera_bkg_subst_on>, nullptr},
};
static_assert(std::size(kSettingsCycle) == 35);

}  // namespace quorin

// ---- declarations -----------------------------------------------------------

// What the layers above the location know of each property of the camera
// object, declared once, one row per property: unit, display group, setting or
// reading, the capability the camera must have for it, its key and type in
// frame metadata, its display format. The server, its front ends, the frame
// metadata and the configuration reference read these, never the names.
namespace quorin_declarations {

using varox::MetaType;

// The intensifier's gating, gain and delay generator go with the intensified
// families, which have the MCP set functions.
inline constexpr std::uint32_t kIntensifier =
    AC_SETFUNCTION_MCPGAIN | AC_SETFUNCTION_GATEMODE | AC_SETFUNCTION_DDGTIMES;
inline constexpr std::uint32_t kMcp = AC_SETFUNCTION_MCPGAIN;
inline constexpr std::uint32_t kEm = AC_SETFUNCTION_EMCCDGAIN;
inline constexpr std::uint32_t kShutter = AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX;
inline constexpr std::uint32_t kCrop = AC_SETFUNCTION_CROPMODE | AC_SETFUNCTION_EXTENDED_CROPMODE;

// Field order: unit, group, setting, needs_set_functions, needs_features, key, meta, format.
inline constexpr varox::PropertyDeclaration kDeclarations[] = {
    // base camera property set
    {"PICINBUFFER", {"", "acquisition", false}},
    {"CAMGAIN", {"", "intensifier", true, kMcp}},
    {"PHOSPHORDECAY", {"", "intensifier", true, kIntensifier}},
    {"MCPGAIN", {"", "intensifier", true, kIntensifier, 0, "mcp_gain", MetaType::integer}},
    {"LOOPS", {"", "acquisition", true}},
    {"EXPOSURE", {"s", "acquisition", true, 0, 0, "exposure_s", MetaType::number, "%.6f"}},
    {"GTDELAY", {"ns", "intensifier", true, kIntensifier, 0, "gate_delay", MetaType::number}},
    {"GTWIDTH", {"ns", "intensifier", true, kIntensifier, 0, "gate_width", MetaType::number}},
    {"GTSTEP", {"ns", "intensifier", true, kIntensifier}},
    {"GTMODE", {"", "intensifier", true, kIntensifier, 0, "gate_mode", MetaType::integer}},
    {"MCPGATE", {"", "intensifier", true, kMcp, 0, "mcp_gate", MetaType::integer}},
    {"SHUTTER", {"", "trigger", true, 0, kShutter, "shutter", MetaType::text}},
    {"TEMP.SET", {"°C", "cooling", true, AC_SETFUNCTION_TEMPERATURE, 0, "set_point_c", MetaType::number, "%.2f"}},
    {"TEMP.RB", {"°C", "cooling", false, 0, 0, "temperature_c", MetaType::number, "%.2f"}},
    {"TEMP.MIN", {"°C", "cooling", false, 0, 0, "temperature_min_c", MetaType::none, "%.2f"}},
    {"TEMP.MAX", {"°C", "cooling", false, 0, 0, "temperature_max_c", MetaType::none, "%.2f"}},
    {"TEMP.STS", {"", "cooling", false, 0, 0, "temperature_status", MetaType::text}},
    // the camera object's own
    {"IMGRATE", {"ms", "status", false, 0, 0, "frame_period_ms"}},
    {"UPDSETS", {"ms", "status", false, 0, 0, "settings_cycle_ms"}},
    {"DDG.STEP", {"", "intensifier", true, AC_SETFUNCTION_GATESTEP}},
    {"DDG.INDEL", {"", "intensifier", true, AC_SETFUNCTION_INSERTION_DELAY}},
    {"DDG.INTL", {"", "intensifier", true, AC_SETFUNCTION_INTELLIGATE}},
    {"DDG.DELAYNS", {"ns", "intensifier", true, AC_SETFUNCTION_DDGTIMES}},
    {"DDG.DELAYPS", {"ps", "intensifier", true, AC_SETFUNCTION_DDGTIMES}},
    {"DDG.PWDTH", {"ps", "intensifier", true, AC_SETFUNCTION_DDGTIMES}},
    {"N.ACCUM", {"", "acquisition", true, 0, 0, "accumulations", MetaType::integer}},
    {"TIME.ACCUM", {"s", "acquisition", true, 0, 0, "accumulation_cycle_s", MetaType::number, "%.6f"}},
    {"ONCHIP.ON", {"", "acquisition", true, kIntensifier}},
    {"ONCHIP.FREQ", {"Hz", "acquisition", true, kIntensifier}},
    {"ONCHIP.PULS", {"", "acquisition", false, kIntensifier}},
    {"HS.NUM", {"", "readout", false}},
    {"HS.CUR", {"", "readout", true, AC_SETFUNCTION_HREADOUT}},
    {"HS.VAL", {"", "readout", false, 0, 0, "hs_speed", MetaType::text}},
    {"VS.NUM", {"", "readout", false}},
    {"VS.CUR", {"", "readout", true, AC_SETFUNCTION_VREADOUT}},
    {"VS.VAL", {"", "readout", false, 0, 0, "vs_speed", MetaType::text}},
    {"PREAMP.GAIN.NUM", {"", "readout", false}},
    {"PREAMP.GAIN.CUR", {"", "readout", true, AC_SETFUNCTION_PREAMPGAIN}},
    {"PREAMP.GAIN.VAL", {"", "readout", false, 0, 0, "preamp_gain", MetaType::text}},
    {"AMP.NUM", {"", "readout", false}},
    {"AMP.CUR", {"", "readout", true}},
    {"AMP.VAL", {"", "readout", false}},
    {"CROP.MODE", {"", "geometry", true, kCrop, 0, "crop_mode", MetaType::integer}},
    {"FAN.MODE", {"", "cooling", true, 0, AC_FEATURES_MIDFANCONTROL}},
    {"HIGHCAP.MODE", {"", "readout", true, AC_SETFUNCTION_HIGHCAPACITY}},
    {"CAMERA.TYPE", {"", "status", false, 0, 0, "camera_model", MetaType::text}},
    {"COOLER.ON", {"", "cooling", true, 0, 0, "cooler_on"}},
    {"EMCCD.GAIN.MODE", {"", "readout", true, kEm, 0, "em_gain_mode", MetaType::integer}},
    {"EMCCD.GAIN.MODE.NAME", {"", "readout", false, kEm, 0, "em_gain_mode_name", MetaType::text}},
    {"EMCCD.GAIN.VAL", {"", "readout", true, kEm, 0, "em_gain", MetaType::integer}},
    {"EMCCD.GAIN.RANGE", {"", "readout", false, kEm}},
    {"EMCCD.HIGH.ON", {"", "readout", true, kEm}},
    {"VSA.VOL.VAL", {"", "readout", true, AC_SETFUNCTION_VSAMPLITUDE}},
    {"VSA.VOL.NAME", {"", "readout", false, AC_SETFUNCTION_VSAMPLITUDE}},
    {"SHUTTER.EX", {"", "trigger", true, 0, kShutter}},
    {"SHUTTER.MIN.TIME", {"", "trigger", false, 0, kShutter}},
    {"FEATURES.AVAILABLE", {"", "status", false}},
    {"SETFUNC.AVAILABLE", {"", "status", false}},
};

}  // namespace quorin_declarations
