// Trigger mode, fast external trigger and shutter against the simulated cameras.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_fixture.h"

namespace settings_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The trigger tests share one pattern: attach a simulated camera without bring-up, place a
// request, call the setter directly, then compare SDK calls, printed lines and property state. The
// setter returns false when it succeeds or has nothing to do, and true when it refuses or fails.
// Attaching empties both logs, so the exact lists hold only what the test caused.
class TriggerTest : public SettingsTest {};

// A trigger mode number and the text the location must show for it.
struct TriggerCase {
  int mode;
  const char* name;
};

class TriggerTableTest : public SettingsTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerTableTest, KnownModeOnAnExaUltra) {
  attach(Family::exa_ultra);  // has every trigger mode of the table
  const TriggerCase c = GetParam();
  request(cam().trigger_mode_, c.mode);

  EXPECT_FALSE(cam().camera_set_trigger());

  const std::string n = std::to_string(c.mode);
  // ElementsAre fixes order and number: availability is asked first, then the status is read to
  // see whether an acquisition must be stopped, and only then is the mode set. An idle camera gets
  // no AbortAcquisition.
  EXPECT_THAT(sdk_names(), ElementsAre("IsTriggerModeAvailable", "GetStatus", "SetTriggerMode"));
  EXPECT_THAT(args_of("IsTriggerModeAvailable"), ElementsAre(ElementsAre(n)));
  EXPECT_THAT(args_of("SetTriggerMode"), ElementsAre(ElementsAre(n)));
  EXPECT_EQ(cam().trigger_mode_str.str(), c.name);
  expect_settled(cam().trigger_mode_, c.mode);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  EXPECT_THAT(lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerTableTest,
                         ::testing::Values(TriggerCase{0, "Internal"}, TriggerCase{1, "External"},
                                           TriggerCase{6, "External start"},
                                           TriggerCase{7, "External Exposure (Bulb)"},
                                           TriggerCase{9, "External FVB EM"},
                                           TriggerCase{10, "Software (continuous)"},
                                           TriggerCase{12, "External Charge Shifting"}),
                         [](const auto& info) { return "mode_" + std::to_string(info.param.mode); });

TEST_F(TriggerTest, SoftwareTriggerGoesThroughTheDelayGeneratorOnIntensifiedFamiliesOnly) {
  for (Family f : qcamsim::families()) {
    SCOPED_TRACE(family_label(f));
    attach(f);
    // The location read its own copy of the capabilities while attaching, so changing the
    // simulator alone would not reach it. The setter checks that copy and then asks the SDK, so
    // both need the software trigger bit.
    cam().caps->ulTriggerModes |= AC_TRIGGERMODE_CONTINUOUS;
    qcamsim::caps(0).ulTriggerModes |= AC_TRIGGERMODE_CONTINUOUS;
    request(cam().trigger_mode_, 10);

    EXPECT_FALSE(cam().camera_set_trigger()) << lines_text();

    if (traits_of(f).intensified) {
      EXPECT_THAT(args_of("SetDDGTriggerMode"), ElementsAre(ElementsAre("10")));
      // The other function must stay unused, so a family cannot receive the mode through both
      // paths.
      EXPECT_EQ(sdk_count("SetTriggerMode"), 0);
    } else {
      EXPECT_THAT(args_of("SetTriggerMode"), ElementsAre(ElementsAre("10")));
      EXPECT_EQ(sdk_count("SetDDGTriggerMode"), 0);
    }
    EXPECT_EQ(cam().trigger_mode_str.str(), "Software (continuous)");
  }
}

TEST_F(TriggerTest, NumbersOutsideTheTableAreWithdrawnWithoutSdkCall) {
  attach(Family::exa_ultra);
  // These are the gaps between the table's modes, plus numbers above and below its range.
  for (int mode : {2, 3, 4, 5, 8, 11, 13, 99, -1}) {
    SCOPED_TRACE(mode);
    clear_lines();
    // A recognisable status is planted before each call, to show that refusing an unknown number
    // does not overwrite the last SDK result.
    cam().sdk_ret = 20066;
    request(cam().trigger_mode_, mode);

    EXPECT_TRUE(cam().camera_set_trigger());

    EXPECT_THAT(lines(), ElementsAre(fmt("Unsupported Trigger mode: %d -> ignored", mode)));
    expect_withdrawn(cam().trigger_mode_);
    EXPECT_EQ(cam().sdk_ret.load(), 20066);
  }
  // The call log is not cleared inside the loop, so this covers all nine numbers at once.
  EXPECT_THAT(sdk_names(), IsEmpty());
}

TEST_F(TriggerTest, ModeTheCameraLacksIsRefusedOnce) {
  attach(Family::kite);  // internal, external, bulb
  request(cam().trigger_mode_, 10);
  // The first call refuses and withdraws the request. The second returns false because nothing is
  // pending, which is why the line is printed only once.
  EXPECT_TRUE(cam().camera_set_trigger());
  EXPECT_FALSE(cam().camera_set_trigger());
  EXPECT_THAT(lines(), ElementsAre("Software (continuous) Trigger mode not available"));

  clear_lines();
  // Only the location's copy loses the bit. The refusal must therefore come from that copy, before
  // the SDK is asked.
  cam().caps->ulTriggerModes &= ~AC_TRIGGERMODE_EXTERNAL;
  request(cam().trigger_mode_, 1);
  EXPECT_TRUE(cam().camera_set_trigger());
  EXPECT_FALSE(cam().camera_set_trigger());
  EXPECT_THAT(lines(), ElementsAre("External Trigger mode not available"));

  // Covers both halves of the test, since only the printed lines were cleared in between.
  EXPECT_THAT(sdk_names(), IsEmpty());
  expect_withdrawn(cam().trigger_mode_);
}

TEST_F(TriggerTest, ModeTheSdkReportsUnavailableLeavesTheStatusAlone) {
  attach(Family::dune);
  cam().sdk_ret = QCAM_SUCCESS;
  // Mode 6 passes the location's own capability check here, so the refusal comes from the SDK's
  // answer. The setter stops after that one call and does not keep the answer as its status.
  qcamsim::force("IsTriggerModeAvailable", QCAM_INVALID_MODE);
  request(cam().trigger_mode_, 6);

  EXPECT_TRUE(cam().camera_set_trigger());

  EXPECT_THAT(sdk_names(), ElementsAre("IsTriggerModeAvailable"));
  EXPECT_THAT(lines(), ElementsAre("Trigger type: 6 is not available "));
  expect_withdrawn(cam().trigger_mode_);
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_SUCCESS);
}

TEST_F(TriggerTest, FailedTriggerChangeIsWithdrawn) {
  struct Case {
    Family family;
    const char* function;
  };
  // One family for each path: Norra sets the mode directly, Vega through the delay generator.
  for (const Case& c : {Case{Family::norra, "SetTriggerMode"}, Case{Family::vega, "SetDDGTriggerMode"}}) {
    SCOPED_TRACE(c.function);
    attach(c.family);
    // Presetting the text makes an unwanted update visible: it must still read Internal after the
    // failed change to External.
    cam().trigger_mode_str.set("Internal");
    qcamsim::force(c.function, QCAM_P1INVALID);
    request(cam().trigger_mode_, 1);

    EXPECT_TRUE(cam().camera_set_trigger());

    EXPECT_EQ(sdk_count(c.function), 1);
    EXPECT_THAT(lines(), ElementsAre("set_trigger(): Failed to set trigger mode External error: P1 invalid"));
    // The request for 1 falls back to the 0 in force, so a failed change is not tried again. The
    // error code still keeps the SDK's answer.
    expect_settled(cam().trigger_mode_, 0);
    EXPECT_EQ(cam().trigger_mode_str.str(), "Internal");
    EXPECT_EQ(cam().error_code_.value(), QCAM_P1INVALID);
  }
}

TEST_F(TriggerTest, InternalTriggerClearsTheExternalTriggerOption) {
  attach(Family::exa);
  // The external trigger has to be in force first, so that the later request for 0 is a real
  // change.
  request(cam().trigger_mode_, 1);
  ASSERT_FALSE(cam().camera_set_trigger());
  // Value and request are both set to 1, so the option is settled before the trigger changes and
  // the 0 found afterwards can only come from the trigger setter.
  cam().ext_trigger_option_.set_value(1);
  request(cam().ext_trigger_option_, 1);

  request(cam().trigger_mode_, 0);
  EXPECT_FALSE(cam().camera_set_trigger());

  expect_settled(cam().trigger_mode_, 0);
  expect_settled(cam().ext_trigger_option_, 0);
  EXPECT_EQ(cam().trigger_mode_str.str(), "Internal");
}

TEST_F(TriggerTest, ExternalTriggerKeepsTheExternalTriggerOption) {
  attach(Family::exa);
  cam().ext_trigger_option_.set_value(1);
  // Mode 6, external start, is not the internal trigger, so the option must survive the change.
  request(cam().trigger_mode_, 6);
  EXPECT_FALSE(cam().camera_set_trigger());
  EXPECT_EQ(cam().ext_trigger_option_.value(), 1);
}

TEST_F(TriggerTest, RunningAcquisitionIsStoppedBeforeTheChange) {
  attach(Family::exa_ultra);
  start_running();
  request(cam().trigger_mode_, 1);
  EXPECT_FALSE(cam().camera_set_trigger());
  // Compared with an idle camera, one call is added: the acquisition is aborted after the status
  // is read and before the mode is set.
  EXPECT_THAT(sdk_names(), ElementsAre("IsTriggerModeAvailable", "GetStatus", "AbortAcquisition", "SetTriggerMode"));
  EXPECT_THAT(lines(), ElementsAre("set_trigger(): Stopped aquisition to change mode"));
}

// Despite its name the method does not ask the SDK: it returns true and lowers the flag from 1 to
// 0.
TEST_F(TriggerTest, IsTriggerModeAvailableOnlyClearsTheFlag) {
  attach(Family::exa_ultra);
  cam().trigger_mode_flag = 1;
  EXPECT_TRUE(cam().is_trigger_mode_available());
  EXPECT_EQ(cam().trigger_mode_flag.load(), 0);
  EXPECT_THAT(sdk_names(), IsEmpty());
}

// ---- fast external trigger ---------------------------------------------------------

TEST_F(TriggerTest, FastTriggerNeedsTheExternalTriggerRequested) {
  attach(Family::exa_ultra);
  cam().sdk_ret = 20066;
  // The trigger mode is only requested here and never applied. The refusal prints 6 while the mode
  // in force is still 0, so the fast trigger setter looks at the request.
  request(cam().trigger_mode_, 6);
  request(cam().fast_ext_trigger_, 1);

  EXPECT_TRUE(cam().camera_set_fast_ext_trigger());

  EXPECT_THAT(sdk_names(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre("set_ext_fast_trigger(): External trigger type not set: 6"));
  // The refused 1 is replaced by the 0 in force, and the planted status below shows that no SDK
  // result was stored.
  expect_settled(cam().fast_ext_trigger_, 0);
  EXPECT_EQ(cam().sdk_ret.load(), 20066);
}

TEST_F(TriggerTest, FastTriggerStates) {
  attach(Family::exa_ultra);
  // The fast trigger setter refuses unless mode 1 is requested, so the external trigger is put in
  // place first.
  request(cam().trigger_mode_, 1);
  ASSERT_FALSE(cam().camera_set_trigger());

  struct Case {
    int value;
    const char* text;
  };
  // The order makes every request differ from the value in force, going from 0 to 1, back to 0 and
  // then to 2. The setter passes 2 on and only its text falls back to Unknown.
  for (const Case& c : {Case{1, "On"}, Case{0, "Off"}, Case{2, "Unknown"}}) {
    SCOPED_TRACE(c.value);
    clear_sdk_calls();
    if (c.value == 2) qcamsim::force("SetFastExtTrigger", QCAM_SUCCESS);  // a value the camera might not know
    request(cam().fast_ext_trigger_, c.value);

    EXPECT_FALSE(cam().camera_set_fast_ext_trigger());

    EXPECT_THAT(args_of("SetFastExtTrigger"), ElementsAre(ElementsAre(std::to_string(c.value))));
    EXPECT_EQ(cam().fast_ext_trigger_str.str(), c.text);
    expect_settled(cam().fast_ext_trigger_, c.value);
  }
}

TEST_F(TriggerTest, FastTriggerFailure) {
  attach(Family::dune);
  request(cam().trigger_mode_, 1);
  ASSERT_FALSE(cam().camera_set_trigger());
  // The external trigger is already set, so the setter gets past its own check and the failure
  // comes from the SDK call.
  qcamsim::force("SetFastExtTrigger", QCAM_P1INVALID);
  request(cam().fast_ext_trigger_, 1);

  EXPECT_TRUE(cam().camera_set_fast_ext_trigger());

  EXPECT_THAT(lines(), ElementsAre("set_ext_fast_trigger(): Failed to SetFastExtTrigger Error: P1 invalid"));
  expect_settled(cam().fast_ext_trigger_, 0);
}

// ---- shutter -----------------------------------------------------------------------

class ShutterTest : public SettingsTest {
 protected:
  // The record and the extended mode are separate properties but go out in one SDK call, so both
  // requests are placed before the setter runs.
  void request_shutter(IIII r, int modex) {
    request(cam().shutter_, r);
    request(cam().shutterex_, modex);
  }
  // Compares field by field, so a failure shows which of the four numbers differs.
  static void expect_record(const IIII& a, const IIII& b) {
    EXPECT_EQ(a.i1_data, b.i1_data);
    EXPECT_EQ(a.i2_data, b.i2_data);
    EXPECT_EQ(a.i3_data, b.i3_data);
    EXPECT_EQ(a.i4_data, b.i4_data);
  }
};

TEST_F(ShutterTest, ExtendedShutterWithTheMinimumTimes) {
  attach(Family::exa_ultra);
  // The simulator's minimum times differ from the requested 30 and 40, so the range text can only
  // match if it was built from what the camera reported.
  qcamsim::model(0).shutter_opening_ms = 10;
  qcamsim::model(0).shutter_closing_ms = 20;
  request_shutter({1, 1, 30, 40}, 2);

  EXPECT_FALSE(cam().camera_set_shutter());

  EXPECT_THAT(sdk_names(), ElementsAre("GetShutterMinTimes", "SetShutterEx"));
  EXPECT_THAT(args_of("SetShutterEx"), ElementsAre(ElementsAre("1", "1", "30", "40", "2")));
  EXPECT_EQ(cam().shutter_min_time_range_str.str(), "Open: 10 ms, Close: 20 ms");
  expect_record(cam().shutter_.value(), {1, 1, 30, 40});
  // The extended mode settles normally. Only the record's flag stays raised after success, and
  // that flag alone brings the setter back.
  expect_settled(cam().shutterex_, 2);
  EXPECT_TRUE(cam().shutter_.changed.load());  // raised: applied again in every call
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  EXPECT_THAT(lines(), IsEmpty());
}

// Watches the first calls of the process (see FirstOfProcess).
using ShutterFirstCallTest = quorin_test::FirstOfProcess<ShutterTest>;

// Runs on cameras whose only shutter call is the four-argument one.
class PlainShutterTest : public ShutterTest, public ::testing::WithParamInterface<Family> {};

TEST_P(PlainShutterTest, OnlyThePlainShutterButTheExtendedModeIsTaken) {
  attach(GetParam());  // kite and norra have AC_FEATURES_SHUTTER only
  // Guards the premise: with the extended feature present the setter would take the other path.
  ASSERT_FALSE(cam().supports(AC_FEATURES_SHUTTEREX));
  request_shutter({1, 2, 5, 6}, 4);

  EXPECT_FALSE(cam().camera_set_shutter());

  EXPECT_THAT(sdk_names(), ElementsAre("GetShutterMinTimes", "SetShutter"));
  EXPECT_THAT(args_of("SetShutter"), ElementsAre(ElementsAre("1", "2", "5", "6")));
  const qcamsim::Model& m = qcamsim::model(0);
  EXPECT_EQ(cam().shutter_min_time_range_str.str(),
            fmt("Open: %d ms, Close: %d ms", m.shutter_opening_ms, m.shutter_closing_ms));
  expect_record(cam().shutter_.value(), {1, 2, 5, 6});
  // The plain call has no place for the extended mode, so 4 never reaches the SDK, yet the
  // property takes it as its value.
  expect_settled(cam().shutterex_, 4);
}

INSTANTIATE_TEST_SUITE_P(Families, PlainShutterTest, ::testing::Values(Family::kite, Family::norra),
                         [](const auto& info) { return std::string(family_label(info.param)); });

TEST_F(ShutterFirstCallTest, AppliedAgainInEveryCallOnceApplied) {
  attach(Family::dune);
  // First call: applies the value in force without a request.
  EXPECT_FALSE(cam().camera_set_shutter());
  // No request is made between the calls. The flag left raised by the previous success is enough,
  // so three calls give three pairs of SDK calls.
  EXPECT_FALSE(cam().camera_set_shutter());
  EXPECT_FALSE(cam().camera_set_shutter());
  EXPECT_THAT(sdk_names(), ElementsAre("GetShutterMinTimes", "SetShutterEx", "GetShutterMinTimes", "SetShutterEx",
                                       "GetShutterMinTimes", "SetShutterEx"));

  // A failure clears the flag and ends it.
  clear_sdk_calls();
  qcamsim::force("SetShutterEx", QCAM_P2INVALID);
  EXPECT_TRUE(cam().camera_set_shutter());
  // The failure before lowered the flag, so this call returns false without touching the SDK and
  // the log holds just the one failed pair.
  EXPECT_FALSE(cam().camera_set_shutter());
  EXPECT_THAT(sdk_names(), ElementsAre("GetShutterMinTimes", "SetShutterEx"));
}

// The setter itself rules out 3, both as the second number of the record and as the separate
// extended mode, so one case places it in each.
TEST_F(ShutterTest, ModeThreeIsRefusedInEitherField) {
  struct Case {
    IIII record;
    int modex;
  };
  attach(Family::exa_ultra);
  for (const Case& c : {Case{{1, 3, 10, 10}, 0}, Case{{1, 0, 10, 10}, 3}}) {
    SCOPED_TRACE(c.modex);
    clear_lines();
    request_shutter(c.record, c.modex);

    EXPECT_TRUE(cam().camera_set_shutter());

    EXPECT_THAT(lines(), ElementsAre("Invalid parameters for mode or modex (shouldn't be 3)"));
    expect_withdrawn(cam().shutter_);
    expect_withdrawn(cam().shutterex_);
    // The refused record must not become the value in force, which is still the empty record.
    expect_record(cam().shutter_.value(), {});
    // Unlike an unknown trigger number, a refused shutter does store a status, QCAM_NOT_SUPPORTED,
    // and shows it as the error code.
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
    EXPECT_EQ(cam().error_code_.value(), QCAM_NOT_SUPPORTED);
  }
  EXPECT_THAT(sdk_names(), IsEmpty());
}

TEST_F(ShutterTest, CameraWithoutShutter) {
  attach(Family::exa_ultra);
  // Both bits are removed from the location's copy of the capabilities, so the setter refuses
  // before it even reads the minimum times.
  cam().caps->ulFeatures &= ~(AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX);
  request_shutter({1, 1, 10, 10}, 1);

  EXPECT_TRUE(cam().camera_set_shutter());

  EXPECT_THAT(sdk_names(), IsEmpty());
  EXPECT_THAT(lines(), ElementsAre("Neither AC_FEATURES_SHUTTER nor AC_FEATURES_SHUTTEREX supported"));
  expect_withdrawn(cam().shutter_);
  expect_withdrawn(cam().shutterex_);
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
}

TEST_F(ShutterTest, UnreadableMinimumTimesDoNotStopTheChange) {
  attach(Family::exa);
  // The preset text shows that a failed read leaves the last known range in place instead of
  // clearing it.
  cam().shutter_min_time_range_str.set("Open: 1 ms, Close: 2 ms");
  qcamsim::force("GetShutterMinTimes", QCAM_NOT_INITIALIZED);
  request_shutter({0, 1, 50, 50}, 1);

  // The failed read is only printed. The shutter call still goes out, and its success decides the
  // return value.
  EXPECT_FALSE(cam().camera_set_shutter());

  EXPECT_THAT(lines(), ElementsAre("set_shutter(): Failed to get shutter min open/clode time Error: Not initialized"));
  EXPECT_EQ(cam().shutter_min_time_range_str.str(), "Open: 1 ms, Close: 2 ms");
  EXPECT_EQ(sdk_count("SetShutterEx"), 1);
  expect_record(cam().shutter_.value(), {0, 1, 50, 50});
}

TEST_F(ShutterTest, FailedShutterCallsNameTheValues) {
  struct Case {
    Family family;
    const char* function;
    const char* line;
  };
  // The two paths print different lines: Vega lists five values, 1:2:30:40:5, while Kite has no
  // extended mode to send and lists four, 1:2:30:40.
  for (const Case& c :
       {Case{Family::vega, "SetShutterEx",
             "set_shutter(): Failed to set shutterex parameters : t:m:c:o:me 1:2:30:40:5 Error: P3 invalid"},
        Case{Family::kite, "SetShutter",
             "set_shutter(): Failed to set shutter parameters : t:m:c:o 1:2:30:40 Error: P3 invalid"}}) {
    SCOPED_TRACE(c.function);
    attach(c.family);
    qcamsim::force(c.function, QCAM_P3INVALID);
    request_shutter({1, 2, 30, 40}, 5);

    EXPECT_TRUE(cam().camera_set_shutter());

    // Only the last line is compared, so lines printed earlier in the call do not matter.
    EXPECT_EQ(lines().back(), c.line);
    expect_withdrawn(cam().shutter_);
    expect_withdrawn(cam().shutterex_);
    expect_record(cam().shutter_.value(), {});
    // The failed call left entries in the log. Emptying it lets the next check show that the
    // withdrawn request causes no further SDK call.
    clear_sdk_calls();
    EXPECT_FALSE(cam().camera_set_shutter());  // nothing pending any more
    EXPECT_THAT(sdk_names(), IsEmpty());
  }
}

TEST_F(ShutterTest, CameraKeepsTheShutterSettings) {
  attach(Family::vega);
  request_shutter({1, 0, 25, 35}, 0);
  // This first record has to be accepted, as it is the value the location must still hold after
  // the refused one.
  ASSERT_FALSE(cam().camera_set_shutter());
  // A record the camera itself refuses (mode outside its range).
  request_shutter({1, 9, 25, 35}, 0);
  // The setter's own check rules out only 3, so mode 9 gets through to the SDK and is refused
  // there.
  EXPECT_TRUE(cam().camera_set_shutter());
  // The log still holds the accepted call, so the refused one is the second entry. The fatal
  // assertion protects the index used next.
  ASSERT_EQ(sdk_count("SetShutterEx"), 2);
  EXPECT_NE(sdk_calls_of("SetShutterEx")[1].result, unsigned{QCAM_SUCCESS});
  // The location keeps the last accepted record, with mode 0, and not the refused one with mode 9.
  expect_record(cam().shutter_.value(), {1, 0, 25, 35});
}

}  // namespace
}  // namespace settings_test
