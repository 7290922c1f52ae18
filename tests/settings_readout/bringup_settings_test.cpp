// The settings of this area pushed at bring-up and applied by the cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "settings_readout.h"
#include "varox/camera_server.h"

namespace {

using qcamsim::Family;
using quorin_test::join;

class BringupSettingsTest : public quorin_test::QuorinTest {
 protected:
  static std::string args(const std::string& function) {
    auto c = sdk_calls_of(function);
    return c.empty() ? "<not called>" : join(c.back().args, ", ");
  }
};

TEST_F(BringupSettingsTest, VegaComesUpWithItsGateAndDelayGeneratorSettings) {
  use_cameras({{Family::vega, 40001}});
  configure({{"CAMGAIN", "120"},
             {"MCPGAIN", "800"},
             {"MCPGATE", "1"},
             {"GTMODE", "2"},
             {"GTDELAY", "1500.9"},
             {"GTWIDTH", "300"},
             {"GTSTEP", "0.5"},
             {"DDG.STEP", "25"},
             {"DDG.INDEL", "0"},
             {"DDG.INTL", "1"},
             {"DDG.DELAYNS", "160"},
             {"DDG.DELAYPS", "250"},
             {"DDG.PWDTH", "5000"}});
  if (HasFatalFailure()) return;
  bring_up();
  ASSERT_TRUE(is_online()) << join(lines());

  EXPECT_EQ(args("SetMCPGain"), "120");
  EXPECT_EQ(args("SetDDGGain"), "800");
  EXPECT_EQ(args("SetMCPGating"), "1");
  EXPECT_EQ(args("SetGateMode"), "2");
  EXPECT_EQ(args("SetDDGGateTime"), "1500, 300");
  EXPECT_EQ(sdk_count("SetGate"), 0);
  EXPECT_EQ(args("SetDDGGateStep"), "25");
  EXPECT_EQ(args("SetDDGInsertionDelay"), "0");
  EXPECT_EQ(args("SetDDGIntelligate"), "1");
  EXPECT_EQ(args("SetDDGTimes"), "160, 250, 5000");
  EXPECT_TRUE(printed("ddg_times(): ns: 1.600000e+02 ps: 2.500000e+02  wd: 5.000000e+03"));

  auto& c = cam();
  EXPECT_EQ(c.gain_.value(), 120);
  EXPECT_EQ(c.mcpgain_.value(), 800);
  EXPECT_EQ(c.mcp_gate_.value(), 1);
  EXPECT_EQ(c.gate_mode_.value(), 2);
  EXPECT_EQ(c.gate_delay_.value(), 1500.9f);
  EXPECT_EQ(c.gate_width_.value(), 300.0f);
  EXPECT_EQ(c.gate_step_.value(), 0.5f);
  EXPECT_EQ(c.ddg_gate_step_.value(), 25.0f);
  EXPECT_EQ(c.ddg_intel_.value(), 1);
  EXPECT_EQ(c.ddg_delayn_.value(), 160.0f);
  EXPECT_EQ(c.ddg_delayp_.value(), 250.0f);
  EXPECT_EQ(c.ddg_width_.value(), 5000.0f);
  // Vega speeds are times per pixel, shown as their inverse.
  EXPECT_EQ(c.current_hs_str.str(), "5.000 MHz");

  for (const char* setter : {"camera_set_gain()", "camera_set_gate()", "camera_set_gate_mode()",
                             "camera_set_mcp_gate()", "camera_set_mcp_gain()", "camera_ddg_gate_step()",
                             "camera_ddg_insertion_delay()", "camera_ddg_intelligate()", "camera_ddg_times()"})
    EXPECT_EQ(lines_starting(std::string(setter) + " failed").size(), 0u) << setter << "\n" << join(lines());
}

TEST_F(BringupSettingsTest, ExaComesUpWithEmGainSpeedsAndSetPoint) {
  use_cameras({{Family::exa, 40002}});
  configure({{"EMCCD.GAIN.MODE", "0"},
             {"EMCCD.GAIN.VAL", "150"},
             {"HS.CUR", "1"},
             {"VS.CUR", "2"},
             {"PREAMP.GAIN.CUR", "1"},
             {"AMP.CUR", "1"},
             {"TEMP.SET", "-70.9"},
             {"FAN.MODE", "1"},
             {"COOLER.ON", "1"}});
  if (HasFatalFailure()) return;
  bring_up();
  ASSERT_TRUE(is_online()) << join(lines());

  auto& c = cam();
  EXPECT_EQ(args("SetEMGainMode"), "0");
  EXPECT_EQ(args("SetEMCCDGain"), "150");
  EXPECT_EQ(c.emccd_gain_.value(), 150);
  EXPECT_EQ(c.emg_mode_str.str(), "0-255");
  EXPECT_EQ(c.emccd_gain_range_str.str(), "0 - 255");
  EXPECT_EQ(c.emccd_gain_.get_max(), 255);

  EXPECT_EQ(args("SetHSSpeed"), "0, 1");
  EXPECT_EQ(c.current_hs_.value(), 1);
  EXPECT_EQ(c.current_hs_str.str(), "5.000 MHz");
  EXPECT_EQ(args("SetVSSpeed"), "2");
  EXPECT_EQ(c.current_vs_str.str(), "0.900000 usec/pixel");
  EXPECT_EQ(args("SetPreAmpGain"), "1");
  EXPECT_EQ(c.current_preamp_gain_str.str(), "2.200 ");
  EXPECT_EQ(args("SetOutputAmplifier"), "1");
  EXPECT_EQ(c.current_amp_str.str(), "HS");

  EXPECT_EQ(args("SetTemperature"), "-70");
  EXPECT_EQ(c.temp_set_.value(), -70.9f);
  EXPECT_EQ(args("SetFanMode"), "1");
  EXPECT_EQ(sdk_count("CoolerON"), 1);
  EXPECT_EQ(c.cooler_on_.value(), 1);
  for (const char* setter : {"camera_set_emccd_gain_mode()", "camera_set_emccd_adv_mode()",
                             "camera_check_emccd_gain_ranges()", "camera_set_emccd_gain()",
                             "camera_cooler_control()", "camera_set_temperature()", "camera_set_fan_mode()"})
    EXPECT_EQ(lines_starting(std::string(setter) + " failed").size(), 0u) << setter << "\n" << join(lines());
  // The Exa has no high-capacity mode.
  EXPECT_TRUE(printed("Not supported AC_SETFUNCTION_HIGHCAPACITY"));
  EXPECT_TRUE(printed("camera_set_high_capacity_mode() failed: NOT supported"));

  // The cycle reads the temperature back; with the cooler on and the sensor
  // still warm the status is "on". The sensor keeps cooling, so the value
  // read lies between ambient and the sensor temperature afterwards.
  c.camera_update_settings();
  EXPECT_EQ(c.temp_sts_str.str(), "Cooler is ON");
  EXPECT_LE(c.temp_get_.value(), 20.01f);
  EXPECT_GE(c.temp_get_.value(), qcamsim::sensor_temperature(0) - 0.01f);
}

// Bring-up calls the gate setters only on a Vega; the other intensifier
// setters run on every family and decide themselves.
TEST_F(BringupSettingsTest, NonVegaSkipsTheGateSettersAndRefusesTheIntensifierOnes) {
  use_cameras({{Family::exa_ultra, 40003}});
  bring_up();
  ASSERT_TRUE(is_online()) << join(lines());
  EXPECT_EQ(sdk_count("SetGate") + sdk_count("SetDDGGateTime") + sdk_count("SetGateMode"), 0);
  EXPECT_FALSE(printed("set_gate(): Not supported"));
  EXPECT_FALSE(printed("set_gate_mode(): Not supported"));
  EXPECT_TRUE(printed("Not supported AC_SETFUNCTION_MCPGAIN"));
  EXPECT_TRUE(printed("set_mcp_gate(): Not supported"));
  EXPECT_TRUE(printed("set_mcp_gain(): Not supported"));
  EXPECT_TRUE(printed("camera_set_mcp_gain() failed: NOT supported"));
  EXPECT_EQ(sdk_count("SetMCPGain") + sdk_count("SetDDGGain") + sdk_count("SetMCPGating"), 0);
  // The delay-generator setters reach the SDK, which has no delay generator here.
  EXPECT_EQ(sdk_count("SetDDGGateStep"), 1);
  EXPECT_EQ(sdk_count("SetDDGTimes"), 1);
  EXPECT_EQ(lines_starting("camera_ddg_times() failed: ").size(), 1u) << join(lines());
}

// The cycle skips the gate setters on other families: a gate request there
// is neither applied nor refused, and stays pending.
TEST_F(BringupSettingsTest, CycleOnNonVegaLeavesAGateRequestAlone) {
  use_cameras({{Family::exa, 40004}});
  bring_up();
  ASSERT_TRUE(is_online()) << join(lines());
  clear_lines();
  clear_sdk_calls();
  request(cam().gate_delay_, 1000.0f);
  request(cam().gate_mode_, 3);
  cam().camera_update_settings();
  EXPECT_EQ(sdk_count("SetGate") + sdk_count("SetDDGGateTime") + sdk_count("SetGateMode"), 0);
  EXPECT_TRUE(lines_starting("set_gate").empty()) << join(lines());
  EXPECT_TRUE(EqFctQuorin::pending(cam().gate_delay_));
  EXPECT_TRUE(EqFctQuorin::pending(cam().gate_mode_));
}

// Two settings cycles of a running Vega: the delay-generator times cannot be
// changed while the camera acquires; the first cycle switches acquisition
// off, the next applies the times and switches it on again.
TEST_F(BringupSettingsTest, DdgTimesDuringAcquisitionStopAndRestartAcrossTwoCycles) {
  use_cameras({{Family::vega, 40005}});
  bring_up();
  ASSERT_TRUE(is_online()) << join(lines());
  cam().start_.set_value(1);
  clear_lines();
  request(cam().ddg_delayp_, 775.0f);

  // The camera acquires (run till abort), as the acquisition thread leaves it.
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  cam().camera_update_settings();
  EXPECT_EQ(sdk_calls_of("SetDDGTimes").back().result, unsigned{QCAM_ACQUIRING});
  EXPECT_EQ(cam().start_.value(), 0);
  EXPECT_TRUE(printed("ddg_times(): Failed to set DDG Times Error: Acquiring  trying stop/start acquisition"))
      << join(lines());
  EXPECT_TRUE(printed("camera_ddg_times() failed: Acquiring")) << join(lines());
  EXPECT_TRUE(EqFctQuorin::pending(cam().ddg_delayp_));

  // Acquisition off: the thread stops the camera; the update thread's cycle
  // applies the times and switches acquisition on again.
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  cam().camera_update_settings();
  EXPECT_EQ(cam().start_.value(), 1);
  EXPECT_EQ(cam().ddg_delayp_.value(), 775.0f);
  EXPECT_EQ(args("SetDDGTimes"), "0, 775, 0");
  EXPECT_FALSE(EqFctQuorin::pending(cam().ddg_delayp_));
}

// The same with the acquisition thread of a Vega in run-till-abort mode: the
// thread's cycle finds the camera acquiring and switches acquisition off, the
// thread stops the camera, the periodic update's cycle applies the times and
// switches acquisition on again, and images follow.
TEST_F(BringupSettingsTest, DdgTimesWrittenWhileTheThreadAcquiresStopAndRestartAcquisition) {
  use_cameras({{Family::vega, 40006}});
  configure({{"ACQ.MODE", "5"}, {"EXPOSURE", "0.01"}, {"X.END", "64"}, {"Y.END", "64"}});
  if (HasFatalFailure()) return;
  bring_up();
  ASSERT_TRUE(is_online()) << join(lines());

  auto wait_for = [](auto pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  // The acquisition thread and the host threads that update() starts end
  // before the location is destroyed, whatever the test's outcome.
  struct Retire {
    EqFctQuorin& c;
    ~Retire() {
      c.stop_camera_thread();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (c.thread_alive.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      varox::Server::instance().remove_location(&c);
      c.stop_services();
    }
  } retire{cam()};
  cam().start_.set_value(1);
  cam().update();  // starts the acquisition thread
  ASSERT_TRUE(wait_for([&] { return cam().frame_counter_.value() > 2; })) << join(lines());

  request(cam().ddg_delayp_, 775.0f);
  ASSERT_TRUE(wait_for([&] { return cam().start_.value() == 0; })) << join(lines());
  // The line follows the stop.
  EXPECT_TRUE(wait_for([&] {
    return printed("ddg_times(): Failed to set DDG Times Error: Acquiring  trying stop/start acquisition");
  })) << join(lines());
  EXPECT_EQ(sdk_calls_of("SetDDGTimes").back().result, unsigned{QCAM_ACQUIRING});

  // Periodic updates while acquisition is off: once the thread has stopped
  // the camera, the cycle applies the times and acquisition resumes.
  ASSERT_TRUE(wait_for([&] {
    cam().update();
    return cam().start_.value() == 1;
  })) << join(lines());
  auto last = sdk_calls_of("SetDDGTimes").back();
  EXPECT_EQ(last.result, unsigned{QCAM_SUCCESS});
  EXPECT_EQ(join(last.args, ", "), "0, 775, 0");
  EXPECT_EQ(cam().ddg_delayp_.value(), 775.0f);
  EXPECT_TRUE(printed("ddg_times(): ns: 0.000000e+00 ps: 7.750000e+02  wd: 0.000000e+00")) << join(lines());

  int frames = cam().frame_counter_.value();
  EXPECT_TRUE(wait_for([&] { return cam().frame_counter_.value() > frames + 2; })) << join(lines());
}

}  // namespace
