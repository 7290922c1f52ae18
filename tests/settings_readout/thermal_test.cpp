// Set point, fan, cooler switch and temperature read-back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "settings_readout.h"
#include "varox/clock.h"

namespace {

using qcamsim::Family;
using settings_readout::SettingsTest;

class ThermalTest : public SettingsTest {};

// Watches the first calls of the process (see FirstOfProcess).
using ThermalFirstCallTest = quorin_test::FirstOfProcess<ThermalTest>;

struct SetPointCase {
  float requested;
  const char* sent;
};

// The camera takes whole degrees (truncated toward zero); the property keeps
// the set point as requested.
TEST_F(ThermalTest, SetPointIsSentTruncatedTowardZeroAndKeptAsRequested) {
  const std::vector<SetPointCase> cases = {
      {-70.9f, "-70"}, {-20.0f, "-20"}, {10.7f, "10"}, {-0.5f, "0"},
  };
  attach(Family::exa);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.requested);
    clear_sdk_calls();
    cam().sdk_ret = QCAM_P2INVALID;
    request(cam().temp_set_, tc.requested);
    EXPECT_FALSE(cam().camera_set_temperature());
    EXPECT_EQ(args_of_only("SetTemperature"), tc.sent);
    EXPECT_EQ(cam().temp_set_.value(), tc.requested);
    EXPECT_FALSE(EqFctQuorin::pending(cam().temp_set_));
    EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  }
  EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());
}

TEST_F(ThermalTest, RefusedSetPointPrintsTheTruncatedValueAndKeepsTheOldOne) {
  attach(Family::exa);
  cam().temp_set_.set_value(-20.0f);
  request(cam().temp_set_, -70.9f);
  qcamsim::force("SetTemperature", QCAM_P1INVALID);
  EXPECT_TRUE(cam().camera_set_temperature());
  EXPECT_EQ(lines(), std::vector<std::string>{"set_temperature(): Failed to set Temperature to -70: Error: P1 invalid"});
  EXPECT_EQ(cam().temp_set_.value(), -20.0f);
  EXPECT_FALSE(EqFctQuorin::pending(cam().temp_set_));
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_P1INVALID);
}

// Without the capability the refusal comes once per write, not once per cycle.
TEST_F(ThermalFirstCallTest, SetPointWithoutCapabilityIsRefusedOncePerWrite) {
  attach(Family::exa, [](qcamsim::Model& m) { m.caps.ulSetFunctions &= ~AC_SETFUNCTION_TEMPERATURE; });
  const std::string line = "Not supported AC_SETFUNCTION_TEMPERATURE";
  EXPECT_TRUE(cam().camera_set_temperature());  // first call: unconditional
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
  EXPECT_FALSE(cam().camera_set_temperature());  // nothing pending
  EXPECT_EQ(printed_count(line), 1u);
  request(cam().temp_set_, -50.0f);
  EXPECT_TRUE(cam().camera_set_temperature());
  EXPECT_EQ(printed_count(line), 2u);
  EXPECT_FALSE(EqFctQuorin::pending(cam().temp_set_));
  EXPECT_EQ(sdk_count("SetTemperature"), 0);
}

// A set point that is not a number has no whole-degree value to send.
TEST_F(ThermalTest, SetPointThatIsNotANumberIsRefusedWithoutSdkCall) {
  attach(Family::exa);
  cam().temp_set_.set_value(-20.0f);
  cam().sdk_ret = QCAM_SUCCESS;
  request(cam().temp_set_, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(cam().camera_set_temperature());
  EXPECT_EQ(sdk_count("SetTemperature"), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"set_temperature(): Invalid set point nan"});
  EXPECT_EQ(cam().temp_set_.value(), -20.0f);
  EXPECT_FALSE(EqFctQuorin::pending(cam().temp_set_));
  // Once withdrawn, the next cycle has nothing to do.
  EXPECT_FALSE(cam().camera_set_temperature());
}

TEST_F(ThermalTest, FanModeIsSentTruncatedAndKeptAsRequested) {
  attach(Family::exa_ultra);
  request(cam().fan_mode_, 1.5f);
  EXPECT_FALSE(cam().camera_set_fan_mode());
  EXPECT_EQ(args_of_only("SetFanMode"), "1");
  EXPECT_EQ(cam().fan_mode_.value(), 1.5f);
  EXPECT_FALSE(EqFctQuorin::pending(cam().fan_mode_));

  clear_sdk_calls();
  request(cam().fan_mode_, 2.7f);
  qcamsim::force("SetFanMode", QCAM_P1INVALID);
  EXPECT_TRUE(cam().camera_set_fan_mode());
  EXPECT_EQ(lines(), std::vector<std::string>{"set_fan_mode(): Failed to set Fan Mode to 2: Error: P1 invalid"});
  EXPECT_EQ(cam().fan_mode_.value(), 1.5f);
  EXPECT_FALSE(EqFctQuorin::pending(cam().fan_mode_));
}

TEST_F(ThermalTest, FanModeThatIsNotANumberIsRefusedWithoutSdkCall) {
  attach(Family::exa_ultra);
  request(cam().fan_mode_, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(cam().camera_set_fan_mode());
  EXPECT_EQ(sdk_count("SetFanMode"), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"set_fan_mode(): Invalid fan mode nan"});
  EXPECT_FALSE(EqFctQuorin::pending(cam().fan_mode_));
}

// The Vega has only on/off fan control: no fan call at all.
TEST_F(ThermalTest, FanModeWithoutMidFanControlMakesNoCall) {
  attach(Family::vega);
  request(cam().fan_mode_, 1.0f);
  EXPECT_TRUE(cam().camera_set_fan_mode());
  EXPECT_EQ(lines(), std::vector<std::string>{"Not supported AC_FEATURES_MIDFANCONTROL"});
  EXPECT_EQ(cam().sdk_ret.load(), QCAM_NOT_SUPPORTED);
  EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
  EXPECT_EQ(cam().fan_mode_.value(), 0.0f);
}

struct CoolerCase {
  const char* name;
  int before;
  int requested;
  const char* forced;  // switch that refuses, or null
  const char* call;
  std::vector<std::string> lines;
  unsigned status_after;  // temperature status the camera reports afterwards
};

// The switch's own line reports a refusal; the property shows the requested
// state and the control step itself never fails.
TEST_F(ThermalTest, CoolerControlSwitchesAndShowsTheRequestedStateEvenWhenRefused) {
  const std::vector<CoolerCase> cases = {
      {"on", 0, 1, nullptr, "CoolerON", {}, 0},
      {"on refused", 0, 1, "CoolerON", "CoolerON", {"set_cooler_on(): Failed to set Cooler On: Error: P1 invalid"},
       QCAM_TEMPERATURE_OFF},
      {"off", 1, 0, nullptr, "CoolerOFF", {}, QCAM_TEMPERATURE_OFF},
      {"off refused", 1, 0, "CoolerOFF", "CoolerOFF",
       {"set_cooler_off(): Failed to set Cooler Off: Error: P1 invalid"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    recreate_location();
    attach(Family::exa);
    if (tc.before) {
      ASSERT_EQ(CoolerON(), QCAM_SUCCESS);
    }
    cam().cooler_on_.set_value(tc.before);
    clear_sdk_calls();
    if (tc.forced) qcamsim::force(tc.forced, QCAM_P1INVALID);
    request(cam().cooler_on_, tc.requested);
    EXPECT_FALSE(cam().camera_cooler_control());
    EXPECT_EQ(sdk_names(), std::vector<std::string>{tc.call});
    EXPECT_EQ(lines(), tc.lines);
    EXPECT_EQ(cam().cooler_on_.value(), tc.requested);
    EXPECT_FALSE(EqFctQuorin::pending(cam().cooler_on_));
    EXPECT_EQ(cam().sdk_ret.load(), tc.forced ? QCAM_P1INVALID : QCAM_SUCCESS);
    // The camera's own state: a refused switch leaves the cooler as it was.
    float t = 0;
    unsigned st = GetTemperatureF(&t);
    if (tc.status_after == QCAM_TEMPERATURE_OFF) {
      EXPECT_EQ(st, unsigned{QCAM_TEMPERATURE_OFF});
    } else {
      EXPECT_NE(st, unsigned{QCAM_TEMPERATURE_OFF});
    }
  }
}

TEST_F(ThermalFirstCallTest, CoolerStateWrittenAgainIsSentOnlyWhenMarkedChanged) {
  attach(Family::exa);
  cam().cooler_on_.set_value(1);
  cam().cooler_on_.new_val = 1;
  EXPECT_FALSE(cam().camera_cooler_control());  // first call: unconditional
  EXPECT_EQ(sdk_names(), std::vector<std::string>{"CoolerON"});
  clear_sdk_calls();
  cam().cooler_on_.new_val = 1;  // same value, no changed flag
  EXPECT_FALSE(cam().camera_cooler_control());
  EXPECT_TRUE(sdk_names().empty());
  request(cam().cooler_on_, 1);
  EXPECT_FALSE(cam().camera_cooler_control());
  EXPECT_EQ(sdk_names(), std::vector<std::string>{"CoolerON"});
}

struct StatusCase {
  unsigned status;
  const char* text;
};

TEST_F(ThermalTest, TemperatureStatusTexts) {
  const std::vector<StatusCase> cases = {
      {QCAM_TEMPERATURE_OFF, "Cooler is OFF"},
      {QCAM_TEMPERATURE_STABILIZED, "Cooler Stabilised at target Temperature"},
      {QCAM_ACQUIRING, "Not available due to acquiring images"},
      {QCAM_TEMPERATURE_NOT_STABILIZED, "Cooler is ON"},
      {QCAM_TEMPERATURE_NOT_REACHED, "Cooler is ON"},
      {QCAM_TEMPERATURE_DRIFT, "Cooler is ON"},
      {QCAM_NOT_INITIALIZED, "Cooler is ON"},
  };
  attach(Family::exa);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    // The read-back re-publishes the last SDK result, not the temperature status.
    cam().sdk_ret = QCAM_P3INVALID;
    cam().error_code_.set_value(0);
    qcamsim::force("GetTemperatureF", static_cast<int>(tc.status));
    EXPECT_FALSE(cam().camera_get_temperature());
    EXPECT_EQ(cam().temp_sts_str.str(), tc.text);
    EXPECT_EQ(cam().sdk_ret.load(), QCAM_P3INVALID);
    EXPECT_EQ(cam().error_code_.value(), QCAM_P3INVALID);
  }
  // Only the answer that is no reading at all gets a line.
  EXPECT_EQ(lines(), std::vector<std::string>{"get_temperature(): Failed to read the temperature: Error: Not "
                                              "initialized (TEMP.RB keeps the last reading)"});
}

// Temperatures from the simulator's cooler model.
TEST_F(ThermalTest, ReadBackPublishesTheSensorTemperatureWithTheCoolerState) {
  attach(Family::exa);
  qcamsim::set_sensor_temperature(0, -12.5f);
  EXPECT_FALSE(cam().camera_get_temperature());
  EXPECT_EQ(cam().temp_sts_str.str(), "Cooler is OFF");
  // Cooler off: the sensor warms from -12.5 while the test runs.
  EXPECT_GE(cam().temp_get_.value(), -12.5f);
  EXPECT_LE(cam().temp_get_.value(), qcamsim::sensor_temperature(0) + 0.01f);

  ASSERT_EQ(SetTemperature(-90), QCAM_SUCCESS);
  ASSERT_EQ(CoolerON(), QCAM_SUCCESS);
  qcamsim::set_sensor_temperature(0, 5.0f);
  EXPECT_FALSE(cam().camera_get_cooler_status());
  EXPECT_EQ(cam().temp_sts_str.str(), "Cooler is ON");
  // Cooling from 5 degrees.
  EXPECT_LE(cam().temp_get_.value(), 5.0f);
  EXPECT_GE(cam().temp_get_.value(), qcamsim::sensor_temperature(0) - 0.01f);
}

// While the camera acquires it cannot report the temperature (this family
// has no temperature read-out during acquisition): the last published value
// stays, not even re-published.
TEST_F(ThermalTest, ReadBackDuringAcquisitionKeepsTheLastTemperature) {
  attach(Family::norra);
  qcamsim::set_sensor_temperature(0, -12.5f);
  ASSERT_FALSE(cam().camera_get_temperature());
  float before = cam().temp_get_.value();
  auto stamp = cam().temp_get_.timestamp().us;
  varox::clock::sleep_ms(20);  // a new publication would carry a later time stamp

  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);  // run till abort
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  qcamsim::set_sensor_temperature(0, 15.0f);
  EXPECT_FALSE(cam().camera_get_temperature());
  EXPECT_EQ(sdk_calls_of("GetTemperatureF").back().result, unsigned{QCAM_ACQUIRING});
  EXPECT_EQ(cam().temp_sts_str.str(), "Not available due to acquiring images");
  EXPECT_EQ(cam().temp_get_.value(), before);
  EXPECT_EQ(cam().temp_get_.timestamp().us, stamp);

  // The next read after the acquisition publishes again.
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  EXPECT_FALSE(cam().camera_get_temperature());
  EXPECT_EQ(cam().temp_sts_str.str(), "Cooler is OFF");
  EXPECT_GT(cam().temp_get_.timestamp().us, stamp);
  EXPECT_GE(cam().temp_get_.value(), 15.0f);
  EXPECT_LE(cam().temp_get_.value(), qcamsim::sensor_temperature(0) + 0.01f);
}

// A cooler that holds the set point long enough reports "stabilised".
TEST_F(ThermalTest, ReadBackReportsTheStabilisedCooler) {
  attach(Family::exa);
  ASSERT_EQ(SetTemperature(-20), QCAM_SUCCESS);
  qcamsim::set_sensor_temperature(0, -20.0f);
  ASSERT_EQ(CoolerON(), QCAM_SUCCESS);
  for (int i = 0; i < 200 && cam().temp_sts_str.str() != "Cooler Stabilised at target Temperature"; ++i) {
    varox::clock::sleep_s(1.0);
    cam().camera_get_temperature();
  }
  EXPECT_EQ(cam().temp_sts_str.str(), "Cooler Stabilised at target Temperature");
  EXPECT_NEAR(cam().temp_get_.value(), -20.0f, 1.0f);
}

}  // namespace
