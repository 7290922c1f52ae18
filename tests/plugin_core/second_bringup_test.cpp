// A bring-up after the first one in the process (recovery after the camera
// went away and came back with its own defaults) pushes the settings again.
#include "quorin_fixture.h"

namespace {

using quorin_test::QuorinTest;

class SecondBringUpTest : public QuorinTest {};

TEST_F(SecondBringUpTest, PushesEverySettingAgain) {
  configure({{"EXPOSURE", "0.02"}, {"TEMP.SET", "-40"}, {"COOLER.ON", "1"}, {"EMCCD.GAIN.VAL", "50"}});
  bring_up();
  ASSERT_TRUE(is_online());
  const std::vector<std::string> pushed = {"SetExposureTime", "SetTemperature", "CoolerON",
                                           "SetEMCCDGain", "SetReadMode", "SetAcquisitionMode",
                                           "SetTriggerMode", "SetImage", "SetVSSpeed", "SetOutputAmplifier",
                                           "SetHSSpeed", "SetShutterEx", "SetFanMode"};
  for (const auto& fn : pushed) ASSERT_GE(sdk_count(fn), 1) << fn << " at the first bring-up";

  // The camera went down and the location comes up again in the same process.
  cam().g_sts.online(false);
  cam().camera_up = false;
  cam().remove_hs_prop();
  cam().remove_vs_prop();
  cam().remove_preamp_gain_prop();
  clear_sdk_calls();
  cam().online();
  ASSERT_TRUE(is_online());
  for (const auto& fn : pushed) EXPECT_GE(sdk_count(fn), 1) << fn << " at the second bring-up";

  // With nothing requested since, the next cycle sends none of them (but the
  // shutter, which is applied in every cycle once applied).
  clear_sdk_calls();
  cam().camera_update_settings();
  for (const auto& fn : pushed) {
    if (fn == "SetShutterEx") continue;
    EXPECT_EQ(sdk_count(fn), 0) << fn << " in the cycle";
  }
}

}  // namespace
