// Speeds, pre-amplifier gain, output amplifier, EM gain, vertical clock
// voltage and high-capacity mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings_readout.h"

namespace {

using qcamsim::Family;
using settings_readout::SettingsTest;
using List = SettingsTest::List;
using Setter = bool (EqFctQuorin::*)();
using CamFn = std::function<void(EqFctQuorin&)>;

// Fixture that turns each list setter into a row of member pointers, so one loop can drive
// horizontal speed, vertical speed, pre-amplifier gain and amplifier through the same checks. The
// pointers are applied to cam(), which gives the object currently under test, so a row stays valid
// after recreate_location().
class ReadoutTest : public SettingsTest {
 public:
  // The index property, text and SDK function of a list setter.
  struct ListSetter {
    // Used only as the trace label that tells which row of a table failed.
    const char* name;
    Setter setter;
    // The setter takes no argument: a test places the wanted value on this property with
    // request(), and the setter either applies it or withdraws it.
    D_cam_param_int EqFctQuorin::*index;
    varox::TextBuf EqFctQuorin::*text;
    // Must match the simulator's log spelling exactly, because the tests compare it with recorded
    // call names.
    const char* function;
  };
  static ListSetter hs() {
    return {"hs", &EqFctQuorin::camera_set_hs, &EqFctQuorin::current_hs_, &EqFctQuorin::current_hs_str,
            "SetHSSpeed"};
  }
  static ListSetter vs() {
    return {"vs", &EqFctQuorin::camera_set_vs, &EqFctQuorin::current_vs_, &EqFctQuorin::current_vs_str,
            "SetVSSpeed"};
  }
  static ListSetter preamp() {
    return {"preamp", &EqFctQuorin::camera_set_preamp_gain, &EqFctQuorin::current_preamp_gain_,
            &EqFctQuorin::current_preamp_gain_str, "SetPreAmpGain"};
  }
  static ListSetter amp() {
    return {"amp", &EqFctQuorin::camera_set_output_amp, &EqFctQuorin::current_amp_,
            &EqFctQuorin::current_amp_str, "SetOutputAmplifier"};
  }
  // The amplifier count and index bounds as bring-up sets them.
  void make_amps(int n) {
    cam().n_amp_.set_value(n);
    cam().current_amp_.set_min(0);
    // The limits are inclusive, so 2 amplifiers give 0..1 and index 2 is the first one refused.
    cam().current_amp_.set_max(n - 1);
  }
};

// ---- the four list setters ---------------------------------------------------------

struct ListSuccessCase {
  ReadoutTest::ListSetter s;
  int index;
  // The whole argument list joined with a comma and a space. For SetHSSpeed the requested index is
  // the second argument, hence "0, 2" for index 2.
  std::string args;
  std::string text;
};

TEST_F(ReadoutTest, ListSettersApplyTheIndexAndShowItsValueWithoutRepublishingTheStatus) {
  const std::vector<ListSuccessCase> cases = {
      {hs(), 2, "0, 2", "0.080 MHz"},
      {vs(), 1, "1", "0.500000 usec/pixel"},
      {preamp(), 2, "2", "3.000 "},
      {amp(), 1, "1", "EMCCD"},
  };
  attach(Family::exa_ultra);
  make_list(List::hs, {3.0f, 1.0f, 0.08f});
  make_list(List::vs, {0.3f, 0.5f, 0.9f, 1.7f, 3.3f});
  make_list(List::preamp, {1.0f, 2.0f, 3.0f});
  make_amps(2);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.s.name);
    clear_sdk_calls();
    // Both codes start with an old error so the two can be told apart afterwards: the setter must
    // overwrite sdk_ret with success but leave error_code_ alone. Starting from success would hide
    // a missing or an extra write.
    cam().sdk_ret = QCAM_P2INVALID;
    cam().error_code_.set_value(QCAM_P2INVALID);
    request(cam().*tc.s.index, tc.index);
    EXPECT_FALSE((cam().*tc.s.setter)());
    EXPECT_EQ(args_of_only(tc.s.function), tc.args);
    EXPECT_EQ((cam().*tc.s.index).value(), tc.index);
    // A request has to be used up by the setter. One left pending would mean the value was shown
    // as applied while the request was still open.
    EXPECT_FALSE(EqFctQuorin::pending(cam().*tc.s.index));
    EXPECT_EQ((cam().*tc.s.text).str(), tc.text);
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_SUCCESS);
    // No translation of the success: the published code is still the old one.
    EXPECT_EQ(cam().error_code_.value(), QCAM_P2INVALID);
    EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());
  }
}

struct HsTextCase {
  Family family;
  float speed;
  const char* text;
};

// Vega and Norra report the time per pixel; the other families MHz.
TEST_F(ReadoutTest, HorizontalSpeedTextIsTheInverseOnVegaAndNorraAndTheValueElsewhere) {
  const std::vector<HsTextCase> cases = {
      {Family::vega, 0.05f, "20.000 MHz"},     {Family::norra, 0.05f, "20.000 MHz"},
      {Family::exa, 0.05f, "0.050 MHz"},       {Family::exa_ultra, 17.0f, "17.000 MHz"},
      {Family::dune, 3.0f, "3.000 MHz"},       {Family::kite, 0.05f, "0.050 MHz"},
      {Family::norra, 0.333333f, "3.000 MHz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(qcamsim::family_name(tc.family) + std::string(" ") + std::to_string(tc.speed));
    // Each row needs another family, so it starts from a new location and carries no list, text or
    // request over from the row before.
    recreate_location();
    attach(tc.family);
    make_list(List::hs, {tc.speed});
    request(cam().current_hs_, 0);
    EXPECT_FALSE(cam().camera_set_hs());
    EXPECT_EQ(cam().current_hs_str.str(), tc.text);
  }
}

// A speed that could not be read at bring-up has no property: the text says so.
TEST_F(ReadoutTest, MissingSpeedOrGainPropertyShowsNotAvailable) {
  attach(Family::exa);
  // The last argument names the entries left without a property. They still count for the limits,
  // so index 1 of these three entries is a legal request and the setter succeeds; only the text
  // falls back to "n/a".
  make_list(List::hs, {10.0f, 5.0f, 3.0f}, {1});
  make_list(List::vs, {0.3f, 0.5f}, {0});
  make_list(List::preamp, {1.0f, 2.2f}, {1});
  request(cam().current_hs_, 1);
  request(cam().current_vs_, 0);
  request(cam().current_preamp_gain_, 1);
  EXPECT_FALSE(cam().camera_set_hs());
  EXPECT_FALSE(cam().camera_set_vs());
  EXPECT_FALSE(cam().camera_set_preamp_gain());
  EXPECT_EQ(cam().current_hs_str.str(), "n/a");
  EXPECT_EQ(cam().current_vs_str.str(), "n/a");
  EXPECT_EQ(cam().current_preamp_gain_str.str(), "n/a");
  // The missing text does not block the selection: the index is applied as usual.
  EXPECT_EQ(cam().current_hs_.value(), 1);

  // An entry that exists next to a missing one still shows its value.
  request(cam().current_hs_, 2);
  EXPECT_FALSE(cam().camera_set_hs());
  EXPECT_EQ(cam().current_hs_str.str(), "3.000 MHz");
}

struct AmpNameCase {
  Family family;
  int amplifiers;
  int index;
  const char* name;
};

// All families share one name table, and Exa Ultra enters it two places further on: its index 0
// gives the same "CONV" as index 2 on Dune. Its index 2 would therefore be place 4, past the last
// name, and must give "Unknown" while the setter still succeeds.
TEST_F(ReadoutTest, AmplifierNamesAreShiftedByTwoOnExaUltraAndUnknownPastTheTable) {
  const std::vector<AmpNameCase> cases = {
      {Family::exa_ultra, 2, 0, "CONV"}, {Family::exa_ultra, 2, 1, "EMCCD"},
      {Family::exa, 2, 0, "HDR"},        {Family::exa, 2, 1, "HS"},
      {Family::dune, 4, 2, "CONV"},      {Family::dune, 4, 3, "EMCCD"},
      {Family::exa_ultra, 3, 2, "Unknown"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(qcamsim::family_name(tc.family) + std::string(" ") + std::to_string(tc.index));
    recreate_location();
    // The simulator's model is enlarged before bring-up, while make_amps() below sets the count
    // and limits on the location's side. Both must agree, or the index could be refused before its
    // name is looked up.
    attach(tc.family, [&](qcamsim::Model& m) {
      // As many amplifiers as the case needs, each with one speed.
      while (static_cast<int>(m.hs_speeds.size()) < tc.amplifiers) m.hs_speeds.push_back({1.0f});
      while (static_cast<int>(m.read_noise_e.size()) < tc.amplifiers) m.read_noise_e.push_back({5.0f});
    });
    make_amps(tc.amplifiers);
    request(cam().current_amp_, tc.index);
    EXPECT_FALSE(cam().camera_set_output_amp());
    EXPECT_EQ(args_of_only("SetOutputAmplifier"), std::to_string(tc.index));
    EXPECT_EQ(cam().current_amp_str.str(), tc.name);
  }
}

struct LimitCase {
  const char* name;
  ReadoutTest::ListSetter s;
  int count;          // entries made; -1: count 0 with bounds 0..0 (count query failed)
  int index;
  const char* line;
};

// A limit refusal is purely local: one line is printed, the request is withdrawn, and value, text
// and both status codes stay as they were. Only the two speed setters add the entry count n to
// their line.
TEST_F(ReadoutTest, IndexOutsideTheLimitsOrAnEmptySpeedListIsRefusedBeforeAnySdkCall) {
  const std::vector<LimitCase> cases = {
      {"hs above", hs(), 3, 3, "set_hs(): HS is out of limit 3: (0 2) or not supported (n:3)"},
      {"hs negative", hs(), 3, -1, "set_hs(): HS is out of limit -1: (0 2) or not supported (n:3)"},
      {"hs empty list", hs(), 0, 0, "set_hs(): HS is out of limit 0: (0 -1) or not supported (n:0)"},
      {"hs empty list, -1", hs(), 0, -1, "set_hs(): HS is out of limit -1: (0 -1) or not supported (n:0)"},
      {"hs count unknown", hs(), -1, 0, "set_hs(): HS is out of limit 0: (0 0) or not supported (n:0)"},
      {"vs above", vs(), 5, 5, "set_vs(): VS is out of limit 5: (0 4) or not supported (n:5)"},
      {"vs empty list", vs(), 0, -1, "set_vs(): VS is out of limit -1: (0 -1) or not supported (n:0)"},
      {"vs count unknown", vs(), -1, 0, "set_vs(): VS is out of limit 0: (0 0) or not supported (n:0)"},
      {"preamp above", preamp(), 3, 3, "set_preamp_gain(): PREAMP_GAIN is out of limit 3: (0 2)"},
      {"preamp empty list", preamp(), 0, -1, "set_preamp_gain(): PREAMP_GAIN is out of limit -1: (0 -1)"},
      {"amp above", amp(), 2, 2, "set_output_amp(): AMP type is out of limit 2: (0 1)"},
      {"amp negative", amp(), 2, -3, "set_output_amp(): AMP type is out of limit -3: (0 1)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreate_location();
    attach(Family::exa_ultra);
    // A count of -1 builds the same empty list as 0; the two differ only in the upper limit set
    // further down.
    int n = tc.count < 0 ? 0 : tc.count;
    std::vector<float> values(static_cast<std::size_t>(n), 1.0f);
    // Comparing the setter pointers selects the one list this row needs; the other lists are not
    // made.
    if (tc.s.setter == &EqFctQuorin::camera_set_hs) make_list(List::hs, values);
    if (tc.s.setter == &EqFctQuorin::camera_set_vs) make_list(List::vs, values);
    if (tc.s.setter == &EqFctQuorin::camera_set_preamp_gain) make_list(List::preamp, values);
    if (tc.s.setter == &EqFctQuorin::camera_set_output_amp) make_amps(n);
    // An empty list normally has the limits 0..-1, which already exclude index 0. Raising the
    // maximum to 0 puts index 0 inside 0..0, so only the check for n = 0 can still refuse it, as
    // the "(0 0) ... (n:0)" lines show.
    if (tc.count < 0) (cam().*tc.s.index).set_max(0);
    (cam().*tc.s.text).set("before");
    // A recognisable old error in both codes proves that the refusal writes neither of them. A
    // capability or SDK refusal does write both.
    cam().sdk_ret = QCAM_P3INVALID;
    cam().error_code_.set_value(QCAM_P3INVALID);
    request(cam().*tc.s.index, tc.index);

    EXPECT_TRUE((cam().*tc.s.setter)());
    EXPECT_EQ(lines(), std::vector<std::string>{tc.line});
    // The index must be rejected before the camera is touched, so not even a status query may
    // appear in the log.
    EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_P3INVALID);
    EXPECT_EQ(cam().error_code_.value(), QCAM_P3INVALID);
    EXPECT_FALSE(EqFctQuorin::pending(cam().*tc.s.index));
    EXPECT_EQ((cam().*tc.s.index).value(), 0);
    EXPECT_EQ((cam().*tc.s.text).str(), "before");
  }
}

struct StopCase {
  ReadoutTest::ListSetter s;
  const char* stop_line;  // null: the setter does not stop acquisition
};

// For hs and preamp the expected order is GetStatus, AbortAcquisition, then the setting itself. vs
// and amp must go straight to their own SDK call even though the camera is scripted as acquiring.
TEST_F(ReadoutTest, HorizontalSpeedAndPreampGainStopARunningAcquisitionFirst) {
  const std::vector<StopCase> cases = {
      {hs(), "set_hs(): Stopped aquisition to change mode"},
      {preamp(), "set_preamp_gain(): Stopped aquisition to change gain"},
      {vs(), nullptr},
      {amp(), nullptr},
  };
  attach(Family::exa_ultra);
  make_list(List::hs, {3.0f, 1.0f});
  make_list(List::vs, {0.3f, 0.5f});
  make_list(List::preamp, {1.0f, 2.0f});
  make_amps(2);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.s.name);
    clear_sdk_calls();
    clear_lines();
    // The camera reports an acquisition in progress that an abort ends.
    qcamsim::script_status({QCAM_ACQUIRING});
    qcamsim::force("AbortAcquisition", QCAM_SUCCESS);
    request(cam().*tc.s.index, 1);
    EXPECT_FALSE((cam().*tc.s.setter)());
    auto names = sdk_names();
    ASSERT_FALSE(names.empty());
    // The setting has to be the last call in both branches; whatever precedes it is the stop
    // sequence compared below.
    EXPECT_EQ(names.back(), tc.s.function);
    if (tc.stop_line) {
      EXPECT_EQ(lines(), std::vector<std::string>{tc.stop_line});
      // Everything but the last call, compared as a whole so that an extra query or a changed
      // order also fails.
      EXPECT_EQ((std::vector<std::string>(names.begin(), names.end() - 1)),
                (std::vector<std::string>{"GetStatus", "AbortAcquisition"}));
    } else {
      EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());
      EXPECT_EQ(names.size(), 1u) << quorin_test::join(names);
      // These setters ask for no status and abort nothing, so the scripted status and the forced
      // result were not used. They are dropped here to keep them from leaking into the next row.
      qcamsim::clear_forced();
      qcamsim::script_status({});
    }
  }
}

// ---- capability refusals --------------------------------------------------------------

struct CapabilityCase {
  const char* name;
  Family family;
  // Changes the simulated model before bring-up. Left empty where the family itself already lacks
  // the capability, as Norra does for EM gain.
  std::function<void(qcamsim::Model&)> tweak;
  Setter setter;
  D_cam_param_int EqFctQuorin::*prop;
  int value;
  const char* line;
};

// Unlike a limit refusal, a missing capability sets sdk_ret and also publishes the code in
// error_code_. In common with it, the request is withdrawn, the value stays 0 and no SDK call is
// made.
TEST_F(ReadoutTest, MissingCapabilityRefusesWith20991AndTheSettersOwnLine) {
  auto without = [](std::uint32_t bit) {
    // Clears one bit and keeps the rest, so the refusal can only come from the tested capability.
    // The bit is captured by value because the returned lambda outlives the call that made it.
    return [bit](qcamsim::Model& m) { m.caps.ulSetFunctions &= ~bit; };
  };
  const std::vector<CapabilityCase> cases = {
      {"hs", Family::exa, without(AC_SETFUNCTION_HREADOUT), &EqFctQuorin::camera_set_hs,
       &EqFctQuorin::current_hs_, 1, "Not supported AC_SETFUNCTION_HREADOUT (HS)"},
      {"vs", Family::exa, without(AC_SETFUNCTION_VREADOUT), &EqFctQuorin::camera_set_vs,
       &EqFctQuorin::current_vs_, 1, "Not supported AC_SETFUNCTION_VREADOUT (VS)"},
      {"preamp", Family::exa, without(AC_SETFUNCTION_PREAMPGAIN), &EqFctQuorin::camera_set_preamp_gain,
       &EqFctQuorin::current_preamp_gain_, 1, "Not supported AC_SETFUNCTION_PREAMPGAIN"},
      {"em gain", Family::norra, {}, &EqFctQuorin::camera_set_emccd_gain, &EqFctQuorin::emccd_gain_, 50,
       "Not supported AC_SETFUNCTION_EMCCDGAIN"},
      {"em gain mode", Family::vega, {}, &EqFctQuorin::camera_set_emccd_gain_mode, &EqFctQuorin::emg_mode_, 2,
       "Not supported AC_SETFUNCTION_EMCCDGAIN"},
      {"em advanced", Family::kite, {}, &EqFctQuorin::camera_set_emccd_adv_mode, &EqFctQuorin::emccd_adv_en_, 1,
       "Not supported AC_SETFUNCTION_EMCCDGAIN"},
      {"vs amplitude", Family::dune, {}, &EqFctQuorin::camera_set_vs_clock_voltage, &EqFctQuorin::vsa_amp_, 2,
       "Not supported AC_SETFUNCTION_VSAMPLITUDE"},
      {"high capacity", Family::exa, {}, &EqFctQuorin::camera_set_high_capacity_mode,
       &EqFctQuorin::high_capacity_mode_, 1, "Not supported AC_SETFUNCTION_HIGHCAPACITY"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreate_location();
    attach(tc.family, tc.tweak);
    // Two entries per list make index 1 legal, so the expected line cannot be replaced by a limit
    // refusal.
    make_list(List::hs, {1.0f, 2.0f});
    make_list(List::vs, {1.0f, 2.0f});
    make_list(List::preamp, {1.0f, 2.0f});
    request(cam().*tc.prop, tc.value);
    EXPECT_TRUE((cam().*tc.setter)());
    EXPECT_EQ(lines(), std::vector<std::string>{tc.line});
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
    EXPECT_EQ(cam().error_code_.value(), QCAM_NOT_SUPPORTED);
    EXPECT_FALSE(EqFctQuorin::pending(cam().*tc.prop));
    EXPECT_EQ((cam().*tc.prop).value(), 0);
    EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
  }
}

// The output amplifier is chosen without any capability test.
TEST_F(ReadoutTest, OutputAmplifierNeedsNoCapability) {
  // With every set-function bit cleared, the call still has to reach the SDK.
  attach(Family::exa, [](qcamsim::Model& m) { m.caps.ulSetFunctions = 0; });
  make_amps(2);
  request(cam().current_amp_, 1);
  EXPECT_FALSE(cam().camera_set_output_amp());
  EXPECT_EQ(args_of_only("SetOutputAmplifier"), "1");
}

// The range check is the quiet counterpart to the setters: without the capability it returns true
// but prints nothing, calls nothing and leaves sdk_ret and the range text untouched.
TEST_F(ReadoutTest, GainRangeCheckWithoutEmCapabilityFailsSilently) {
  attach(Family::kite);
  cam().sdk_ret = QCAM_P4INVALID;
  cam().emccd_gain_range_str.set("before");
  EXPECT_TRUE(cam().camera_check_emccd_gain_ranges());
  EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());
  EXPECT_TRUE(sdk_names().empty());
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_P4INVALID);
  EXPECT_EQ(cam().emccd_gain_range_str.str(), "before");
}

// ---- SDK refusals ---------------------------------------------------------------------

struct FailureCase {
  const char* name;
  Setter setter;
  D_cam_param_int EqFctQuorin::*prop;
  varox::TextBuf EqFctQuorin::*text;  // may be null
  int value;
  // Name of the SDK function made to fail, which is the setter's own call and not one that follows
  // it.
  const char* forced;
  const char* line;
};

// Here the request passes all local checks and the camera refuses it. The code then goes to
// sdk_ret and error_code_, the request is withdrawn and the old value and text remain, so the
// display keeps matching what was last applied.
TEST_F(ReadoutTest, SdkRefusalPrintsTheFailureLineWithdrawsAndKeepsTheText) {
  const std::vector<FailureCase> cases = {
      {"hs", &EqFctQuorin::camera_set_hs, &EqFctQuorin::current_hs_, &EqFctQuorin::current_hs_str, 1,
       "SetHSSpeed", "set_hs(): Failed to set HS to 1: Error: P2 invalid"},
      {"vs", &EqFctQuorin::camera_set_vs, &EqFctQuorin::current_vs_, &EqFctQuorin::current_vs_str, 1,
       "SetVSSpeed", "set_vs(): Failed to set VS to 1: Error: P2 invalid"},
      {"preamp", &EqFctQuorin::camera_set_preamp_gain, &EqFctQuorin::current_preamp_gain_,
       &EqFctQuorin::current_preamp_gain_str, 1, "SetPreAmpGain",
       "set_preamp_gain(): Failed to set PREAMP_GAIN to 1: Error: P2 invalid"},
      {"amp", &EqFctQuorin::camera_set_output_amp, &EqFctQuorin::current_amp_, &EqFctQuorin::current_amp_str, 1,
       "SetOutputAmplifier", "set_output_amp(): Failed to set AMP  to 1: Error: P2 invalid"},
      {"em gain", &EqFctQuorin::camera_set_emccd_gain, &EqFctQuorin::emccd_gain_, nullptr, 77, "SetEMCCDGain",
       "set_emccd_gain(): Failed to set EMCCD Gain to 77: Error: P2 invalid"},
      {"em gain mode", &EqFctQuorin::camera_set_emccd_gain_mode, &EqFctQuorin::emg_mode_,
       &EqFctQuorin::emg_mode_str, 2, "SetEMGainMode",
       "set_emccd_gain_mode(): Failed to set EMCCD Gain Mode to 2: Error: P2 invalid"},
      {"em advanced", &EqFctQuorin::camera_set_emccd_adv_mode, &EqFctQuorin::emccd_adv_en_, nullptr, 1,
       "SetEMAdvanced", "set_emccd_adv_mode(): Failed to set EMCCD advances mode to 1: Error: P2 invalid"},
      {"vs amplitude", &EqFctQuorin::camera_set_vs_clock_voltage, &EqFctQuorin::vsa_amp_, &EqFctQuorin::vsa_amp_str,
       3, "SetVSAmplitude",
       "set_vs_clock_voltage(): Failed to set the amplitude of the Vertical Clock Voltage to 3: Error: P2 invalid"},
      {"high capacity", &EqFctQuorin::camera_set_high_capacity_mode, &EqFctQuorin::high_capacity_mode_, nullptr, 1,
       "SetHighCapacity", "set_high_capacity_mode(): Failed to set Hich Capacity Mode to 1: Error: P2 invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreate_location();
    // Exa Ultra gets every setter in the table past its capability test, so each row reaches the
    // forced SDK failure.
    attach(Family::exa_ultra);
    make_list(List::hs, {3.0f, 1.0f});
    make_list(List::vs, {0.3f, 0.5f});
    make_list(List::preamp, {1.0f, 2.0f});
    cam().n_amp_.set_value(2);
    cam().current_amp_.set_max(1);
    // A marker no setter would write, so any change of the text on the failure path is noticed.
    if (tc.text) (cam().*tc.text).set("before");
    request(cam().*tc.prop, tc.value);
    qcamsim::force(tc.forced, QCAM_P2INVALID);
    EXPECT_TRUE((cam().*tc.setter)());
    EXPECT_EQ(lines(), std::vector<std::string>{tc.line});
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_P2INVALID);
    EXPECT_EQ(cam().error_code_.value(), QCAM_P2INVALID);
    EXPECT_FALSE(EqFctQuorin::pending(cam().*tc.prop));
    EXPECT_EQ((cam().*tc.prop).value(), 0);
    if (tc.text) {
      EXPECT_EQ((cam().*tc.text).str(), "before");
    }
    // Matters for the gain mode row: a refused mode change must not go on to read the range again,
    // since the old range still applies.
    EXPECT_EQ(sdk_count("GetEMGainRange"), 0);
  }
}

// ---- plain setters and their names ----------------------------------------------------

struct PlainCase {
  const char* name;
  Setter setter;
  D_cam_param_int EqFctQuorin::*prop;
  int value;
  const char* function;
  varox::TextBuf EqFctQuorin::*text;  // may be null
  const char* shown;
  CamFn force_success;                // for values the camera itself would refuse
};

TEST_F(ReadoutTest, PlainSettersApplyPublishSuccessAndNameTheirValue) {
  auto accept_next = [](const char* fn) {
    // The name is captured by value because the lambda is stored in the table and run later. The
    // camera argument is ignored, as the forced result belongs to the simulator.
    return [fn](EqFctQuorin&) { qcamsim::force(fn, QCAM_SUCCESS); };
  };
  // Rows with 5, 4 and -1 reach the fallback names "Unknown" and "Unknown mode". They need a
  // forced success, because a refusal would leave the text unchanged and the fallback would not be
  // seen.
  const std::vector<PlainCase> cases = {
      {"high capacity", &EqFctQuorin::camera_set_high_capacity_mode, &EqFctQuorin::high_capacity_mode_, 1,
       "SetHighCapacity", nullptr, nullptr, {}},
      {"em advanced", &EqFctQuorin::camera_set_emccd_adv_mode, &EqFctQuorin::emccd_adv_en_, 1, "SetEMAdvanced",
       nullptr, nullptr, {}},
      {"em gain", &EqFctQuorin::camera_set_emccd_gain, &EqFctQuorin::emccd_gain_, 120, "SetEMCCDGain", nullptr,
       nullptr, {}},
      {"vs amplitude +3", &EqFctQuorin::camera_set_vs_clock_voltage, &EqFctQuorin::vsa_amp_, 3, "SetVSAmplitude",
       &EqFctQuorin::vsa_amp_str, "+3", {}},
      {"vs amplitude normal", &EqFctQuorin::camera_set_vs_clock_voltage, &EqFctQuorin::vsa_amp_, 0,
       "SetVSAmplitude", &EqFctQuorin::vsa_amp_str, "Normal", {}},
      {"vs amplitude 5", &EqFctQuorin::camera_set_vs_clock_voltage, &EqFctQuorin::vsa_amp_, 5, "SetVSAmplitude",
       &EqFctQuorin::vsa_amp_str, "Unknown", accept_next("SetVSAmplitude")},
      {"em gain mode 4", &EqFctQuorin::camera_set_emccd_gain_mode, &EqFctQuorin::emg_mode_, 4, "SetEMGainMode",
       &EqFctQuorin::emg_mode_str, "Unknown mode", accept_next("SetEMGainMode")},
      {"em gain mode -1", &EqFctQuorin::camera_set_emccd_gain_mode, &EqFctQuorin::emg_mode_, -1, "SetEMGainMode",
       &EqFctQuorin::emg_mode_str, "Unknown mode", accept_next("SetEMGainMode")},
      {"em gain mode 3", &EqFctQuorin::camera_set_emccd_gain_mode, &EqFctQuorin::emg_mode_, 3, "SetEMGainMode",
       &EqFctQuorin::emg_mode_str, "Real EM gain", {}},
  };
  // All rows share one attached location, so a value applied by one row is still in force for the
  // next.
  attach(Family::exa_ultra);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clear_sdk_calls();
    clear_lines();
    cam().sdk_ret = QCAM_P2INVALID;
    if (tc.force_success) tc.force_success(cam());
    request(cam().*tc.prop, tc.value);
    EXPECT_FALSE((cam().*tc.setter)());
    ASSERT_FALSE(sdk_names().empty());
    // Only the first call is compared, since the gain mode setter continues with the range query
    // and the gain after its own call.
    EXPECT_EQ(sdk_names().front(), tc.function);
    EXPECT_EQ(sdk_calls().front().args, std::vector<std::string>{std::to_string(tc.value)});
    EXPECT_EQ((cam().*tc.prop).value(), tc.value);
    EXPECT_FALSE(EqFctQuorin::pending(cam().*tc.prop));
    if (tc.text) {
      EXPECT_EQ((cam().*tc.text).str(), tc.shown);
    }
    EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());
  }
  // Runs once after the loop and so compares the codes left by the last row. Together with the old
  // error set before each row it shows that these setters publish their result, which the list
  // setters do not do on success.
  EXPECT_EQ(cam().error_code_.value(), cam().sdk_ret.load());
}

// ---- EM gain mode, range and re-application of the gain -------------------------------

TEST_F(ReadoutTest, GainModeChangeRereadsTheRangeAndReappliesTheGainWithinIt) {
  // Follows one gain through two mode changes. The order of calls matters: the mode decides the
  // range, and the range decides which gain may be sent, so the gain has to come last.
  attach(Family::exa_ultra);
  configure("EMCCD.GAIN.VAL", "4000");
  // A fatal assertion inside a helper only leaves the helper, so the test has to stop itself when
  // the configuration failed.
  if (HasFatalFailure()) return;

  // 12-bit mode: 0 .. 4095, the configured gain fits.
  request(cam().emg_mode_, 1);
  EXPECT_FALSE(cam().camera_set_emccd_gain_mode());
  EXPECT_EQ(sdk_names(), (std::vector<std::string>{"SetEMGainMode", "GetEMGainRange", "SetEMCCDGain"}));
  EXPECT_EQ(args_of_only("SetEMCCDGain"), "4000");
  EXPECT_EQ(cam().emg_mode_str.str(), "0-4095");
  EXPECT_EQ(cam().emccd_gain_range_str.str(), "0 - 4095");
  EXPECT_EQ(cam().emccd_gain_.value(), 4000);

  // Linear mode: 2 .. 300; the gain is applied again within the new limits.
  clear_sdk_calls();
  request(cam().emg_mode_, 2);
  EXPECT_FALSE(cam().camera_set_emccd_gain_mode());
  EXPECT_EQ(sdk_names(), (std::vector<std::string>{"SetEMGainMode", "GetEMGainRange", "SetEMCCDGain"}));
  EXPECT_EQ(args_of_only("SetEMGainMode"), "2");
  // The gain of 4000 is above the new maximum, so 300 is sent. In the mode before, 4000 was below
  // 4095 and went through unchanged.
  EXPECT_EQ(args_of_only("SetEMCCDGain"), "300");
  EXPECT_EQ(cam().emg_mode_str.str(), "Linear");
  EXPECT_EQ(cam().emccd_gain_range_str.str(), "2 - 300");
  // The property's own limits follow the range that was read, not just the text that displays it.
  EXPECT_EQ(cam().emccd_gain_.get_min(), 2);
  EXPECT_EQ(cam().emccd_gain_.get_max(), 300);
  EXPECT_EQ(cam().emccd_gain_.value(), 300);
  EXPECT_FALSE(EqFctQuorin::pending(cam().emccd_gain_));
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_SUCCESS);
  EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());
}

// Only a gain mode change starts the sequence of range query and gain; this switch must make its
// single call and nothing more.
TEST_F(ReadoutTest, ExtendedEmRangeSwitchDoesNotRereadTheRange) {
  attach(Family::exa);
  request(cam().emccd_adv_en_, 1);
  EXPECT_FALSE(cam().camera_set_emccd_adv_mode());
  EXPECT_EQ(sdk_names(), std::vector<std::string>{"SetEMAdvanced"});
}

// A failed range query has two outcomes. Called on its own, it withdraws a pending mode request;
// called from the mode setter, it comes too late to undo the mode, which has already been applied.
TEST_F(ReadoutTest, UnreadableGainRangeKeepsLimitsAndTextAndWithdrawsTheModeRequest) {
  attach(Family::exa);
  // Known limits and text are set by hand so that the checks below can tell "kept" from "never
  // set".
  cam().emccd_gain_.set_min(0);
  cam().emccd_gain_.set_max(255);
  cam().emccd_gain_range_str.set("0 - 255");

  // Directly, with a mode request pending: the request is withdrawn.
  request(cam().emg_mode_, 3);
  qcamsim::force("GetEMGainRange", QCAM_ERROR_ACK);
  EXPECT_TRUE(cam().camera_check_emccd_gain_ranges());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "check_emccd_gain_ranges(): Failed to check EMCCD Gain Range  Error: ACK error"});
  EXPECT_FALSE(EqFctQuorin::pending(cam().emg_mode_));
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_ERROR_ACK);
  EXPECT_EQ(cam().emccd_gain_.get_max(), 255);
  EXPECT_EQ(cam().emccd_gain_range_str.str(), "0 - 255");
  // Without a valid range there is nothing to fit the gain into, so none is sent.
  EXPECT_EQ(sdk_count("SetEMCCDGain"), 0);

  // After a mode change: the mode stays applied, its setter reports success.
  clear_lines();
  request(cam().emg_mode_, 2);
  qcamsim::force("GetEMGainRange", QCAM_ERROR_ACK);
  // The setter reports on the mode alone. The failed range query shows up only in the printed
  // line, while the range text keeps its old "0 - 255".
  EXPECT_FALSE(cam().camera_set_emccd_gain_mode());
  EXPECT_EQ(cam().emg_mode_.value(), 2);
  EXPECT_EQ(cam().emg_mode_str.str(), "Linear");
  EXPECT_EQ(cam().emccd_gain_range_str.str(), "0 - 255");
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "check_emccd_gain_ranges(): Failed to check EMCCD Gain Range  Error: ACK error"});
}

// The simulator's EM ranges depend on the gain mode: mode 0 accepts 0 .. 255.
TEST_F(ReadoutTest, EmGainOutsideTheModesRangeIsRefusedByTheCamera) {
  attach(Family::exa);
  // Setting mode 0 first fixes the range at 0 .. 255, so the 1000 requested below is certain to
  // lie outside it.
  request(cam().emg_mode_, 0);
  EXPECT_FALSE(cam().camera_set_emccd_gain_mode());
  EXPECT_EQ(cam().emccd_gain_range_str.str(), "0 - 255");
  clear_lines();
  request(cam().emccd_gain_, 1000);
  // The gain setter does not stop the value at the property's limits as the list setters do: the
  // printed line is the SDK failure line, not an "out of limit" one.
  EXPECT_TRUE(cam().camera_set_emccd_gain());
  ASSERT_EQ(lines().size(), 1u);
  // rfind with start position 0 tests for a prefix. The error name after it is left open, so the
  // test does not depend on which code the simulator picks.
  EXPECT_EQ(lines()[0].rfind("set_emccd_gain(): Failed to set EMCCD Gain to 1000: Error: ", 0), 0u) << lines()[0];
  EXPECT_NE(cam().emccd_gain_.value(), 1000);
}

}  // namespace
