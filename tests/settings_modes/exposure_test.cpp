// Exposure with read-back, accumulations, acquisition timings, on-chip
// integration and the timing/speed parameter dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace settings_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the exposure, accumulation, on-chip and time parameter setters directly on a simulated
// camera, without the settings cycle around them. A test attaches a family, puts values in force,
// adds requests and perhaps a forced SDK result, calls a setter and then compares the traces it
// leaves: SDK calls, printed lines, the value with its pending state, and the published error
// code. Expected times are taken from the simulator, because a successful read-back replaces the
// request with what the camera reports. The return value and the published code are checked
// separately, as a failed read-back makes them disagree.
class ExposureTest : public SettingsTest {
 protected:
  // Narrowed to float like the property, since an exact comparison of a float with the unrounded
  // double could fail.
  static float camera_exposure() { return static_cast<float>(qcamsim::timings(0).exposure); }
  static float camera_accumulate() { return static_cast<float>(qcamsim::timings(0).accumulate); }
};

// Watches the first calls of the process (see FirstOfProcess).
using ExposureFirstCallTest = quorin_test::FirstOfProcess<ExposureTest>;

// With a clock of 1 ms the camera cannot keep 0.0123 s, so it uses a neighbouring step such as
// 0.012. The setter stores that time as the value in force and leaves nothing pending, otherwise
// the difference from the request would trigger another call.
TEST_F(ExposureTest, CameraExposureReplacesTheRequest) {
  attach(Family::kite);
  qcamsim::model(0).exposure_quantum_s = 1e-3;  // the camera's exposure clock
  request(cam().exposure_, 0.0123f);

  EXPECT_FALSE(cam().camera_set_exposure());

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetExposureTime", "GetAcquisitionTimings"));
  EXPECT_THAT(args_of("SetExposureTime"), ElementsAre(ElementsAre("0.0123")));
  const float used = camera_exposure();
  EXPECT_NE(used, 0.0123f) << "the camera should round to its clock";
  // One clock step of tolerance, so the test does not depend on the direction of the rounding.
  EXPECT_NEAR(used, 0.0123f, 1e-3f);
  expect_settled(cam().exposure_, used);
  EXPECT_THAT(lines(), ElementsAre(fmt("set_exposure(): Exposure in camera:  %12.8f sec ", used)));
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
}

TEST_F(ExposureTest, ExposureLineIsRightAlignedWithEightDecimals) {
  attach(Family::exa_ultra);
  qcamsim::model(0).exposure_quantum_s = 1e-3;
  request(cam().exposure_, 0.0123f);
  EXPECT_FALSE(cam().camera_set_exposure());
  // Whatever the rounding, the number takes 12 characters: two blanks, "0." and 8 decimals.
  ASSERT_EQ(lines().size(), 1u);
  // Four blanks follow the colon: two belong to the text, and two pad a number such as 0.01200000
  // from 10 to 12 characters.
  const std::string prefix = "set_exposure(): Exposure in camera:    0.01";
  EXPECT_EQ(lines()[0].rfind(prefix, 0), 0u) << lines()[0];
  // The text before the number has 37 characters, the number 12 and the closing " sec " 5, which
  // makes 54.
  EXPECT_EQ(lines()[0].size(), std::string("set_exposure(): Exposure in camera:  ").size() + 12 + 5);
}

// A rejected exposure is dropped and 0.1 stays in force, whereas a read mode rejected by the
// camera stays pending. The timings are not read, because the camera has changed nothing.
TEST_F(ExposureTest, RejectedExposureIsWithdrawnWithoutReadBack) {
  attach(Family::dune);
  cam().exposure_.set_value(0.1f);
  qcamsim::force("SetExposureTime", QCAM_P1INVALID);
  request(cam().exposure_, 0.05f);

  EXPECT_TRUE(cam().camera_set_exposure());

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "SetExposureTime"));
  EXPECT_THAT(lines(), ElementsAre("set_exposure(): Failed to set exposure to:  0.05000 Error: P1 invalid"));
  expect_settled(cam().exposure_, 0.1f);
  EXPECT_EQ(cam().error_code_.value(), QCAM_P1INVALID);
}

// The camera has already taken 0.25 when the read-back fails, so the setter stores the request
// itself and returns false. A caller has to judge success by the return value, not by the
// published code.
TEST_F(ExposureTest, FailedReadBackTakesTheRequestAndIsNoFailure) {
  attach(Family::dune);
  qcamsim::force("GetAcquisitionTimings", QCAM_ACQUIRING);
  request(cam().exposure_, 0.25f);

  EXPECT_FALSE(cam().camera_set_exposure());

  EXPECT_THAT(lines(), ElementsAre("set_exposure(): Failed to GetAcqusitionTimings(): Error: Acquiring"));
  expect_settled(cam().exposure_, 0.25f);
  EXPECT_EQ(cam().error_code_.value(), QCAM_ACQUIRING);  // the last code stays published
}

TEST_F(ExposureFirstCallTest, GateFirstCallNothingPendingAndNotANumber) {
  attach(Family::norra);
  cam().exposure_.set_value(0.02f);
  // Clears any pending state, so that the SDK call counted next can come only from the first-call
  // rule.
  EqFctQuorin::withdraw(cam().exposure_);
  EXPECT_FALSE(cam().camera_set_exposure());  // first call applies the value in force
  EXPECT_EQ(sdk_count("SetExposureTime"), 1);

  clear_sdk_calls();
  EXPECT_FALSE(cam().camera_set_exposure());
  EXPECT_THAT(sdk_names(), IsEmpty());

  // A request that is not a number never equals the value in force.
  cam().exposure_.new_val = std::numeric_limits<float>::quiet_NaN();
  cam().camera_set_exposure();
  EXPECT_EQ(sdk_count("SetExposureTime"), 1);
  // If the value in force became NaN, it would differ from every later request, even an equal one,
  // and each cycle would send the exposure again.
  EXPECT_FALSE(std::isnan(cam().exposure_.value()));
}

TEST_F(ExposureTest, RunningAcquisitionIsStoppedFirst) {
  attach(Family::exa);
  start_running();
  request(cam().exposure_, 0.5f);
  EXPECT_FALSE(cam().camera_set_exposure());
  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "AbortAcquisition", "SetExposureTime", "GetAcquisitionTimings"));
  // Only the first line is compared, since the exposure line follows it.
  EXPECT_EQ(lines().at(0), "set_exposure(): Stopped aquisition to change mode");
}

// ---- number of accumulations -------------------------------------------------------

struct AccumCase {
  Family family;
  // Clears the accumulation bit after attach(), which shows a family with the capability taken
  // away.
  bool clear_accumulation_bit;
  // True for vega whatever the bit says, and for the other families only while the bit is set.
  bool allowed;
};

class NAccumTest : public ExposureTest, public ::testing::WithParamInterface<AccumCase> {};

TEST_P(NAccumTest, AllowedOnVegaOrWithTheAccumulationCapability) {
  const AccumCase c = GetParam();
  attach(c.family);
  if (c.clear_accumulation_bit) cam().caps->ulAcqModes &= ~AC_ACQMODE_ACCUMULATE;
  // A known value in force, so that the refused case can show that the request for 5 left it at 1.
  cam().n_accumulations_.set_value(1);
  request(cam().n_accumulations_, 5);

  const bool failed = cam().camera_set_n_accumulations();

  if (c.allowed) {
    EXPECT_FALSE(failed);
    // There is no GetStatus in front, so this setter does not stop a running acquisition as the
    // exposure setter does.
    EXPECT_THAT(sdk_names(), ElementsAre("SetNumberAccumulations", "GetAcquisitionTimings"));
    EXPECT_THAT(args_of("SetNumberAccumulations"), ElementsAre(ElementsAre("5")));
    expect_settled(cam().n_accumulations_, 5);
    EXPECT_THAT(lines(), IsEmpty());
  } else {
    EXPECT_TRUE(failed);
    EXPECT_THAT(sdk_names(), IsEmpty());
    EXPECT_THAT(lines(), ElementsAre("set_n_accumulations(): Not supported"));
    expect_settled(cam().n_accumulations_, 1);
    EXPECT_EQ(cam().error_code_.value(), QCAM_NOT_SUPPORTED);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, NAccumTest,
                         ::testing::Values(AccumCase{Family::vega, false, true}, AccumCase{Family::vega, true, true},
                                           AccumCase{Family::kite, false, true}, AccumCase{Family::kite, true, false},
                                           AccumCase{Family::exa_ultra, false, true},
                                           AccumCase{Family::dune, true, false}),
                         [](const auto& info) {
                           // Test names must be unique within a suite. The family alone is not
                           // enough, because vega and kite each appear twice.
                           return std::string(family_label(info.param.family)) +
                                  (info.param.clear_accumulation_bit ? "_without_bit" : "_with_bit");
                         });

// One read-back after the accumulation count refreshes three things: the exposure, the cycle time
// and, through it, the pending cycle request of 0.1, which therefore never reaches the camera. The
// cycle time is stored in whole seconds, so 1.75 would be kept as 1.
TEST_F(ExposureTest, AccumulationReadsBackExposureAndWholeSecondCycle) {
  attach(Family::exa_ultra);
  // Long enough exposure that the accumulation cycle has a fraction of a second.
  request(cam().exposure_, 1.7f);
  ASSERT_FALSE(cam().camera_set_exposure());
  request(cam().t_accumulations_, 0.1f);
  request(cam().n_accumulations_, 3);
  clear_lines();

  EXPECT_FALSE(cam().camera_set_n_accumulations());

  const float acc = camera_accumulate();
  // These two checks guard the test itself: with a cycle below 1 s or without a fraction, the
  // truncation could not be told from a plain copy or from an untouched 0.
  ASSERT_GT(acc, 1.0f);
  ASSERT_NE(acc, std::trunc(acc));
  expect_settled(cam().t_accumulations_, std::trunc(acc));  // the request is replaced too
  expect_settled(cam().exposure_, camera_exposure());
  expect_settled(cam().n_accumulations_, 3);
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
}

TEST_F(ExposureTest, AccumulationFailures) {
  attach(Family::dune);
  qcamsim::force("SetNumberAccumulations", QCAM_P1INVALID);
  request(cam().n_accumulations_, 7);
  EXPECT_TRUE(cam().camera_set_n_accumulations());
  EXPECT_THAT(lines(), ElementsAre("set_n_accumulations(): Failed to set number of accumulations 7  Error: P1 invalid"));
  expect_withdrawn(cam().n_accumulations_);
  // No value was put in force before, so the test asks only that the rejected 7 did not get there.
  EXPECT_NE(cam().n_accumulations_.value(), 7);

  // A failed read-back is shown through the published code; the setter succeeds.
  clear_lines();
  // A marker that a failed read-back must leave alone, as there is no camera time to replace it
  // with.
  cam().exposure_.set_value(0.3f);
  qcamsim::force("GetAcquisitionTimings", QCAM_NOT_INITIALIZED);
  request(cam().n_accumulations_, 7);
  // The camera has accepted 7, so the setter reports success and keeps 7. The trouble shows only
  // in the printed line and the published code.
  EXPECT_FALSE(cam().camera_set_n_accumulations());
  EXPECT_THAT(lines(), ElementsAre("get_acq_timing(): Failed to  GetAcquisitionTimings()  Error: Not initialized"));
  expect_settled(cam().n_accumulations_, 7);
  EXPECT_EQ(cam().exposure_.value(), 0.3f);
  EXPECT_EQ(cam().error_code_.value(), QCAM_NOT_INITIALIZED);
}

// ---- accumulation cycle time ----------------------------------------------------------

struct CycleCase {
  Family family;
  bool clear_accumulation_bit;
  const char* refusal;  // null: tried
};

class TAccumTest : public ExposureTest, public ::testing::WithParamInterface<CycleCase> {};

// Kite is refused even with the bit, vega is accepted even without it, and the remaining families
// depend on it. The two refusal lines differ in a closing bracket, which tells the checks apart:
// kite without the bit gets the bracketed line, so the capability is checked before the family.
TEST_P(TAccumTest, FamilyAndCapability) {
  const CycleCase c = GetParam();
  attach(c.family);
  if (c.clear_accumulation_bit) cam().caps->ulAcqModes &= ~AC_ACQMODE_ACCUMULATE;
  request(cam().t_accumulations_, 3.0f);

  const bool failed = cam().camera_set_t_accumulations();

  if (c.refusal == nullptr) {
    EXPECT_FALSE(failed) << lines_text();
    EXPECT_THAT(sdk_names(), ElementsAre("SetAccumulationCycleTime", "GetAcquisitionTimings"));
    EXPECT_THAT(args_of("SetAccumulationCycleTime"), ElementsAre(ElementsAre("3")));
  } else {
    EXPECT_TRUE(failed);
    EXPECT_THAT(sdk_names(), IsEmpty());
    EXPECT_THAT(lines(), ElementsAre(c.refusal));
    expect_settled(cam().t_accumulations_, 0.0f);
    // No SDK call was made, so the setter has put this code there by itself.
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, TAccumTest,
    ::testing::Values(CycleCase{Family::kite, false, "set_t_accumulations(): Not supported"},
                      CycleCase{Family::kite, true, "set_t_accumulations(): Not supported)"},
                      CycleCase{Family::vega, false, nullptr}, CycleCase{Family::vega, true, nullptr},
                      CycleCase{Family::dune, true, "set_t_accumulations(): Not supported)"},
                      CycleCase{Family::dune, false, nullptr}, CycleCase{Family::norra, false, nullptr}),
    [](const auto& info) {
      return std::string(family_label(info.param.family)) +
             (info.param.clear_accumulation_bit ? "_without_bit" : "_with_bit");
    });

TEST_F(ExposureTest, HalfSecondCycleShowsAsZeroWhileTheCameraKeepsIt) {
  attach(Family::exa_ultra);
  request(cam().exposure_, 0.01f);
  // A short exposure comes first, so that a cycle of 0.5 s is long enough for the camera to keep
  // it unchanged.
  ASSERT_FALSE(cam().camera_set_exposure());
  request(cam().t_accumulations_, 0.5f);

  EXPECT_FALSE(cam().camera_set_t_accumulations());

  EXPECT_FLOAT_EQ(camera_accumulate(), 0.5f);  // the camera keeps 0.5 s
  // Truncating 0.5 gives 0, and the request is replaced along with the value. A request left at
  // 0.5 would differ from 0 for good and go to the camera in each call.
  expect_settled(cam().t_accumulations_, 0.0f);
  EXPECT_FALSE(cam().camera_set_t_accumulations());  // withdrawn: no new attempt
  EXPECT_EQ(sdk_count("SetAccumulationCycleTime"), 1);
}

// The fraction is cut off, not rounded: 2.6 is shown as 2, where rounding would show 3.
TEST_F(ExposureTest, CycleTimeTruncatesTowardZero) {
  attach(Family::vega);
  request(cam().exposure_, 0.01f);
  ASSERT_FALSE(cam().camera_set_exposure());
  request(cam().t_accumulations_, 2.6f);
  EXPECT_FALSE(cam().camera_set_t_accumulations());
  EXPECT_FLOAT_EQ(camera_accumulate(), 2.6f);
  expect_settled(cam().t_accumulations_, 2.0f);
}

TEST_F(ExposureTest, RejectedCycleTimeIsWithdrawn) {
  attach(Family::dune);
  qcamsim::force("SetAccumulationCycleTime", QCAM_P1INVALID);
  request(cam().t_accumulations_, 4.5f);
  EXPECT_TRUE(cam().camera_set_t_accumulations());
  EXPECT_THAT(sdk_names(), ElementsAre("SetAccumulationCycleTime"));
  EXPECT_THAT(lines(),
              ElementsAre("set_t_accumulations(): Failed to set cycle time of accumulations 4.500000 sec Error: P1 invalid"));
  expect_settled(cam().t_accumulations_, 0.0f);
}

// ---- on-chip integration ------------------------------------------------------------

TEST_F(ExposureTest, OnChipIntegrationOnlyOnVega) {
  for (Family f : {Family::dune, Family::kite, Family::exa, Family::exa_ultra, Family::norra}) {
    SCOPED_TRACE(family_label(f));
    // Attaching inside the loop starts each family with empty logs, which the exact comparisons
    // below rely on.
    attach(f);
    request(cam().on_chip_on_, 1);
    request(cam().on_chip_freq_, 100.0f);
    EXPECT_TRUE(cam().camera_change_on_chip_mode());
    EXPECT_THAT(sdk_names(), IsEmpty());
    EXPECT_THAT(lines(), ElementsAre("Not supported ON-CHIP integration"));
    // The refusal withdraws both requests, so neither the switch nor the frequency is tried again
    // later.
    expect_withdrawn(cam().on_chip_on_);
    expect_withdrawn(cam().on_chip_freq_);
    EXPECT_EQ(cam().error_code_.value(), QCAM_NOT_SUPPORTED);
  }
}

TEST_F(ExposureTest, OnChipFrequencyFirstThenSwitchThenPulses) {
  attach(Family::vega);
  // A marker that cannot be a pulse count, so a count that was never read would show.
  cam().on_chip_pulses_.set_value(-1);
  request(cam().on_chip_on_, 1);
  request(cam().on_chip_freq_, 250.0f);

  EXPECT_FALSE(cam().camera_change_on_chip_mode());

  // The frequency goes first, so the camera already has it when the integration is switched on.
  // The pulses are read last because they depend on it.
  EXPECT_THAT(sdk_names(), ElementsAre("SetDDGIOCFrequency", "SetDDGIOC", "GetDDGIOCPulses"));
  EXPECT_THAT(args_of("SetDDGIOCFrequency"), ElementsAre(ElementsAre("250")));
  EXPECT_THAT(args_of("SetDDGIOC"), ElementsAre(ElementsAre("1")));
  expect_settled(cam().on_chip_on_, 1);
  expect_settled(cam().on_chip_freq_, 250.0f);
  // The camera counts the pulses that fit into its exposure.
  EXPECT_EQ(cam().on_chip_pulses_.value(), static_cast<int>(std::floor(qcamsim::timings(0).exposure * 250.0)));
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);

  // Switch alone: the frequency is sent again.
  clear_sdk_calls();
  request(cam().on_chip_on_, 0);
  EXPECT_FALSE(cam().camera_change_on_chip_mode());
  EXPECT_THAT(sdk_names(), ElementsAre("SetDDGIOCFrequency", "SetDDGIOC", "GetDDGIOCPulses"));
}

// The stages build on each other, so their order matters. Frequency and switch start at 100 and 0,
// stay there when the frequency is refused, become 300 and 0 when the switch is refused, and 300
// and 1 when only the pulses cannot be read. All three stages return failure, even the last one,
// where both settings have been applied.
TEST_F(ExposureTest, OnChipStopsHalfWay) {
  attach(Family::vega);
  cam().on_chip_freq_.set_value(100.0f);
  cam().on_chip_on_.set_value(0);

  // Frequency refused: neither applied.
  qcamsim::force("SetDDGIOCFrequency", QCAM_P1INVALID);
  request(cam().on_chip_on_, 1);
  request(cam().on_chip_freq_, 300.0f);
  EXPECT_TRUE(cam().camera_change_on_chip_mode());
  EXPECT_EQ(lines().back(), "change_on_chip_mode(): Failed to set ON-CHIP integration frequency to 300.000000: Error: P1 invalid");
  expect_settled(cam().on_chip_freq_, 100.0f);
  expect_settled(cam().on_chip_on_, 0);

  // Switch refused: the frequency stays applied.
  qcamsim::force("SetDDGIOC", QCAM_P1INVALID);
  // The rejection of the frequency forced above lasted for one call, so the frequency goes through
  // now and the switch is what fails.
  request(cam().on_chip_on_, 1);
  request(cam().on_chip_freq_, 300.0f);
  EXPECT_TRUE(cam().camera_change_on_chip_mode());
  EXPECT_EQ(lines().back(), "change_on_chip_mode(): Failed to set ON-CHIP integration to 1: Error: P1 invalid");
  expect_settled(cam().on_chip_freq_, 300.0f);
  expect_settled(cam().on_chip_on_, 0);

  // Pulses unreadable: both applied, the count keeps its value.
  cam().on_chip_pulses_.set_value(-5);
  qcamsim::force("GetDDGIOCPulses", QCAM_NOT_INITIALIZED);
  request(cam().on_chip_on_, 1);
  EXPECT_TRUE(cam().camera_change_on_chip_mode());
  EXPECT_EQ(lines().back(), "change_on_chip_mode(): Failed to get ON-CHIP integration pulses Error: Not initialized");
  expect_settled(cam().on_chip_on_, 1);
  EXPECT_EQ(cam().on_chip_pulses_.value(), -5);
}

// ---- parameter dispatcher ------------------------------------------------------------

TEST_F(ExposureTest, SetParamReachesTheCamera) {
  attach(Family::exa_ultra);
  int vs = 2;
  int hs[2] = {1, 3};
  float actm = 0.25f, ktm = 0.5f;

  // The argument is an untyped pointer, and the parameter number decides how it is read: one int
  // for the vertical speed, two ints for the horizontal speed and one float for either cycle time.
  // The caller has to pair them correctly.
  EXPECT_FALSE(cam().camera_set_param(CAM_PRM_VSPEED, &vs));
  EXPECT_FALSE(cam().camera_set_param(CAM_PRM_HSPEED, hs));
  EXPECT_FALSE(cam().camera_set_param(CAM_PRM_ACTIME, &actm));
  EXPECT_FALSE(cam().camera_set_param(CAM_PRM_KTIME, &ktm));

  // Unlike the setters above, the dispatcher sends the value and stops: it neither polls the
  // status nor reads the timings back.
  EXPECT_THAT(sdk_names(), ElementsAre("SetVSSpeed", "SetHSSpeed", "SetAccumulationCycleTime", "SetKineticCycleTime"));
  EXPECT_THAT(args_of("SetVSSpeed"), ElementsAre(ElementsAre("2")));
  EXPECT_THAT(args_of("SetHSSpeed"), ElementsAre(ElementsAre("1", "3")));
  EXPECT_THAT(args_of("SetAccumulationCycleTime"), ElementsAre(ElementsAre("0.25")));
  EXPECT_THAT(args_of("SetKineticCycleTime"), ElementsAre(ElementsAre("0.5")));
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
}

TEST_F(ExposureTest, SetParamRefusalsMakeNoSdkCall) {
  attach(Family::exa_ultra);
  int idx[2] = {0, 0};
  float t = 0.001f;
  struct Case {
    const char* what;
    int type;
    void* param;
    std::function<void()> setup;
    std::string line;
  };
  // The last row passes no argument and still gets the line for an unknown number, so an unknown
  // type is reported as such whatever the pointer is.
  const std::vector<Case> cases = {
      {"no vertical speed", CAM_PRM_VSPEED, idx, [&] { cam().caps->ulSetFunctions &= ~AC_SETFUNCTION_VREADOUT; },
       "SetVSSpeed() is not supported"},
      {"no horizontal speed", CAM_PRM_HSPEED, idx, [&] { cam().caps->ulSetFunctions &= ~AC_SETFUNCTION_HREADOUT; },
       "SetHSSpeed() is not supported"},
      {"external trigger", CAM_PRM_ACTIME, &t, [&] { cam().trigger_mode_.set_value(1); },
       "SetAccumulationCycleTime() is only applicable in trigger internal mode "},
      {"type 4", 4, idx, [] {}, "set_param(): Unknown time parameter: 4"},
      {"type -1", -1, idx, [] {}, "set_param(): Unknown time parameter: -1"},
      {"type 1000", 1000, nullptr, [] {}, "set_param(): Unknown time parameter: 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_lines();
    clear_sdk_calls();
    // The location is attached once, so each setup stays in effect for the later rows. This works
    // because no later row depends on a bit or trigger mode changed before it.
    c.setup();
    // A marker in both places: these refusals leave the last SDK code and the published code as
    // they were, while the accumulation setters put "not supported" there.
    cam().sdk_ret = 20068;
    cam().error_code_.set_value(20068);

    EXPECT_TRUE(cam().camera_set_param(c.type, c.param));

    EXPECT_THAT(sdk_names(), IsEmpty());
    EXPECT_THAT(lines(), ElementsAre(c.line));
    EXPECT_EQ(cam().sdk_ret.load(), 20068);
    EXPECT_EQ(cam().error_code_.value(), 20068);
  }
}

// Each known type needs its argument, so null is refused before any SDK call instead of being
// read.
TEST_F(ExposureTest, SetParamWithoutArgumentIsRefused) {
  attach(Family::exa_ultra);
  for (int type : {CAM_PRM_VSPEED, CAM_PRM_HSPEED, CAM_PRM_ACTIME, CAM_PRM_KTIME}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(cam().camera_set_param(type, nullptr));
  }
  EXPECT_THAT(sdk_names(), IsEmpty());
}

TEST_F(ExposureTest, SetParamFailureLines) {
  attach(Family::exa_ultra);
  int vs = 1;
  int hs[2] = {0, 2};
  // 0.125 is exact in binary, so the six decimals in the printed lines come out as 0.125000
  // without rounding.
  float actm = 0.125f;
  qcamsim::force("SetVSSpeed", QCAM_P1INVALID);
  qcamsim::force("SetHSSpeed", QCAM_P2INVALID);
  qcamsim::force("SetAccumulationCycleTime", QCAM_P1INVALID);
  qcamsim::force("SetKineticCycleTime", QCAM_P1INVALID);

  EXPECT_TRUE(cam().camera_set_param(CAM_PRM_VSPEED, &vs));
  EXPECT_TRUE(cam().camera_set_param(CAM_PRM_HSPEED, hs));
  EXPECT_TRUE(cam().camera_set_param(CAM_PRM_ACTIME, &actm));
  EXPECT_TRUE(cam().camera_set_param(CAM_PRM_KTIME, &actm));

  EXPECT_THAT(lines(), ElementsAre("set_param(): Failed to set  VSpeed: Error: P1 invalid param: 1",
                                   "set_param(): Failed to set HSpeed: Error: P2 invalid 0:2",
                                   "set_param(): Failed to set accumulation cycle time: 0.125000 sec, Error: P1 invalid",
                                   "set_param(): Failed to set Kinetic time: 0.125000 sec, Error: P1 invalid"));
}

TEST_F(ExposureTest, GetParametersGivesTheCameraTimings) {
  attach(Family::kite);
  request(cam().exposure_, 0.2f);
  ASSERT_FALSE(cam().camera_set_exposure());
  clear_lines();
  // A marker that shows whether a successful read publishes a code.
  cam().error_code_.set_value(777);

  float exp = -1, acc = -1, kin = -1;
  EXPECT_FALSE(cam().camera_get_parameters(&exp, &acc, &kin));
  const qcamsim::Timings t = qcamsim::timings(0);
  EXPECT_FLOAT_EQ(exp, static_cast<float>(t.exposure));
  EXPECT_FLOAT_EQ(acc, static_cast<float>(t.accumulate));
  EXPECT_FLOAT_EQ(kin, static_cast<float>(t.kinetic));
  EXPECT_EQ(cam().error_code_.value(), 777);  // success publishes nothing
  EXPECT_THAT(lines(), IsEmpty());

  qcamsim::force("GetAcquisitionTimings", QCAM_NOT_INITIALIZED);
  EXPECT_TRUE(cam().camera_get_parameters(&exp, &acc, &kin));
  EXPECT_THAT(lines(), ElementsAre("get_parameters(): Failed to GetAcqusitionTimings(): Error: Not initialized"));
}

}  // namespace
}  // namespace settings_test
