// A location brought up from its configuration on each camera family applies
// the configured exposure, geometry, trigger and shutter and shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "settings_fixture.h"

namespace settings_test {
namespace {

using ::testing::ElementsAre;

std::string text_of(const varox::TextBuf& b) { return b.str(); }

// Brings one location up per camera family, then checks both sides of each setting: the SDK call
// log for what was sent and the named properties for what is shown. The expect_ helpers count
// calls since bring-up, so they must run before clear_sdk_calls() empties the log.
class BringUpSettingsTest : public SettingsTest, public ::testing::WithParamInterface<Family> {
 protected:
  // Looks the property up by name. A null lookup is recorded as a failure and -999 is returned, so
  // the calling comparison fails as well instead of dereferencing null.
  int int_prop(const char* name) {
    auto* p = property_as<varox::D_value<int>>(name);
    EXPECT_NE(p, nullptr) << name;
    return p ? p->value() : -999;
  }
  float float_prop(const char* name) {
    auto* p = property_as<varox::D_value<float>>(name);
    EXPECT_NE(p, nullptr) << name;
    return p ? p->value() : -999.0f;
  }
  std::string text_prop(const char* name) {
    auto* p = property_as<D_cam_param_str_const>(name);
    EXPECT_NE(p, nullptr) << name;
    return p ? p->value() : "?";
  }

  // A location configured for a w x h binned image with the external trigger
  // and the shutter, brought up.
  void bring_up_configured(int w, int h) {
    // The end values are in unbinned pixels, so the 2 x 2 binning halves the image afterwards: an
    // X.END of 512 gives 256 columns. Shutter mode and extended mode both stay clear of 3, which
    // the setter refuses.
    configure({{"READ.MODE", "4"},
               {"EXPOSURE", "0.0123"},
               {"HBIN", "2"},
               {"VBIN", "2"},
               {"X.START", "1"},
               {"X.END", std::to_string(w)},
               {"Y.START", "1"},
               {"Y.END", std::to_string(h)},
               {"TRIGGER.MODE", "1"},
               {"SHUTTER", "1 1 20 30"},
               {"SHUTTER.EX", "1"}});
    // A fatal assertion inside configure() returns only from configure(), so the failure has to be
    // checked here to stop before bring-up.
    ASSERT_FALSE(HasFatalFailure());

    bring_up();
    ASSERT_TRUE(is_up()) << lines_text();
    ASSERT_TRUE(is_online());
  }

  void expect_read_mode_and_exposure() {
    // The outer ElementsAre lists the calls and the inner one the arguments of a call, so this
    // also proves that bring-up set the read mode exactly once.
    EXPECT_THAT(args_of("SetReadMode"), ElementsAre(ElementsAre("4")));
    EXPECT_EQ(text_prop("READ.MODE.NAME"), "Full Image Read");

    // Exposure: the camera's own time is shown.
    EXPECT_THAT(args_of("SetExposureTime"), ElementsAre(ElementsAre("0.0123")));
    // The expectation comes from the simulator's timings and not from the configured 0.0123,
    // because the camera may settle on another time. The cast gives the float that both the
    // property and the printed line are compared with.
    const float used = static_cast<float>(qcamsim::timings(0).exposure);
    EXPECT_FLOAT_EQ(float_prop("EXPOSURE"), used);
    EXPECT_TRUE(printed(fmt("set_exposure(): Exposure in camera:  %12.8f sec ", used)));
  }

  void expect_geometry(Family f, int w, int h) {
    EXPECT_THAT(args_of("SetImage"),
                ElementsAre(ElementsAre("2", "2", "1", std::to_string(w), "1", std::to_string(h))));
    EXPECT_EQ(int_prop("HBIN"), 2);
    EXPECT_EQ(int_prop("VBIN"), 2);
    EXPECT_EQ(int_prop("X.END"), w);
    EXPECT_EQ(int_prop("Y.END"), h);
    const bool single_track = traits_of(f).single_track;
    // Families with the single-track trait get one SetSingleTrack call even though the configured
    // read mode is 4, full image.
    EXPECT_EQ(sdk_count("SetSingleTrack"), single_track ? 1 : 0);
    // The simulator reports the binned shape, so a sensor 1024 wide gives w = 512 and an image
    // width of 256.
    EXPECT_EQ(qcamsim::image_shape(0).width, w / 2);
    EXPECT_EQ(qcamsim::image_shape(0).height, h / 2);
  }

  // Trigger, and the fast trigger that the external trigger allows.
  void expect_trigger(Family f) {
    // Intensified families take the trigger mode through the delay generator, so the function to
    // look for depends on the family's traits.
    EXPECT_THAT(args_of(traits_of(f).intensified ? "SetDDGTriggerMode" : "SetTriggerMode"),
                ElementsAre(ElementsAre("1")));
    EXPECT_EQ(int_prop("TRIGGER.MODE"), 1);
    EXPECT_EQ(text_prop("TRIGGER.MODE.NAME"), "External");
    // Nothing in the configuration names the fast trigger, yet bring-up sends its value 0 once.
    EXPECT_THAT(args_of("SetFastExtTrigger"), ElementsAre(ElementsAre("0")));
    EXPECT_EQ(text_prop("FAST.EXT.TRIGGER.NAME"), "Off");
  }

  void expect_shutter(bool extended, const qcamsim::Model& m) {
    if (extended) {
      // Only the extended call carries SHUTTER.EX, as its fifth argument. The plain call drops it,
      // but the property must read 1 on either path.
      EXPECT_THAT(args_of("SetShutterEx"), ElementsAre(ElementsAre("1", "1", "20", "30", "1")));
    } else {
      EXPECT_THAT(args_of("SetShutter"), ElementsAre(ElementsAre("1", "1", "20", "30")));
    }
    const IIII shutter = cam().shutter_.value();
    EXPECT_EQ(shutter.i1_data, 1);
    EXPECT_EQ(shutter.i2_data, 1);
    EXPECT_EQ(shutter.i3_data, 20);
    EXPECT_EQ(shutter.i4_data, 30);
    EXPECT_EQ(int_prop("SHUTTER.EX"), 1);
    EXPECT_EQ(text_prop("SHUTTER.MIN.TIME"),
              fmt("Open: %d ms, Close: %d ms", m.shutter_opening_ms, m.shutter_closing_ms));
  }
};

TEST_P(BringUpSettingsTest, ConfiguredSettingsReachTheCameraAndTheProperties) {
  const Family f = GetParam();
  use_cameras({{f, 40001}});
  const qcamsim::Model& m = qcamsim::family_model(f);
  // Half the sensor in each direction makes the configured extents differ from the full frame.
  const int w = m.width / 2, h = m.height / 2;
  bring_up_configured(w, h);
  ASSERT_FALSE(HasFatalFailure());

  expect_read_mode_and_exposure();
  expect_geometry(f, w, h);
  expect_trigger(f);
  // The model's feature bit decides which of the two shutter calls this camera must receive.
  const bool extended = (m.caps.ulFeatures & AC_FEATURES_SHUTTEREX) != 0;
  expect_shutter(extended, m);

  // A settings cycle without writes re-applies only the shutter of these.
  clear_sdk_calls();
  cam().camera_update_settings();
  // A successful shutter change leaves its changed flag raised, so the cycle runs that setter
  // again, and each run reads the minimum times once before the shutter call.
  EXPECT_EQ(sdk_count(extended ? "SetShutterEx" : "SetShutter"), 1);
  EXPECT_EQ(sdk_count("GetShutterMinTimes"), 1);
  for (const char* fn : {"SetExposureTime", "SetImage", "SetSingleTrack", "SetTriggerMode", "SetDDGTriggerMode",
                         "SetFastExtTrigger", "SetReadMode", "SetAcquisitionMode", "SetNumberAccumulations"})
    EXPECT_EQ(sdk_count(fn), 0) << fn;

  // A client write goes through the next cycle.
  clear_sdk_calls();
  request(cam().exposure_, 0.5f);
  cam().camera_update_settings();
  // The log was cleared before the request, so the single entry is the new 0.5 and not the 0.0123
  // from bring-up.
  EXPECT_THAT(args_of("SetExposureTime"), ElementsAre(ElementsAre("0.5")));
  EXPECT_FLOAT_EQ(float_prop("EXPOSURE"), static_cast<float>(qcamsim::timings(0).exposure));
}

// GoogleTest accepts only letters, digits and underscores in test names, which is why the label
// replaces the hyphens of the family name.
INSTANTIATE_TEST_SUITE_P(Families, BringUpSettingsTest, ::testing::ValuesIn(qcamsim::families()),
                         [](const auto& info) { return std::string(family_label(info.param)); });

class CycleSettingsTest : public SettingsTest {
 protected:
  // Bring-up itself calls setters and prints lines, so both logs are emptied last and the counts
  // in the tests start from zero.
  void up() {
    configure({{"READ.MODE", "4"}, {"ACQ.MODE", "1"}});
    ASSERT_FALSE(HasFatalFailure());
    bring_up();
    ASSERT_TRUE(is_up()) << lines_text();
    clear_lines();
    clear_sdk_calls();
  }
};

TEST_F(CycleSettingsTest, RejectedReadModeIsTriedInEveryCycle) {
  up();
  // The forced error has to outlast both cycles below. It holds until clear_forced().
  qcamsim::force("SetReadMode", QCAM_P1INVALID, -1);
  request(cam().read_mode_, 3);

  cam().camera_update_settings();
  cam().camera_update_settings();

  EXPECT_EQ(sdk_count("SetReadMode"), 2);
  // Each failing cycle prints two lines, one from the setter with the SDK error and one naming the
  // setter that failed, so two cycles give two of each.
  EXPECT_EQ(printed_count("set_read_mode(): Failed to set read mode to: 3 Error: P1 invalid"), 2u);
  EXPECT_EQ(printed_count("camera_set_read_mode() failed: P1 invalid"), 2u);
  // The request stays at 3 while the value in force stays at 4. That difference is what makes the
  // next cycle try again.
  expect_pending(cam().read_mode_);
  EXPECT_EQ(cam().read_mode_.value(), 4);

  qcamsim::clear_forced();
  cam().camera_update_settings();
  // No new request was made: the one left over from the failed cycles is applied as soon as the
  // SDK accepts it.
  expect_settled(cam().read_mode_, 3);
  EXPECT_EQ(text_of(cam().read_mode_str), "Single track");
}

// Unlike a read mode the SDK rejects, these three requests are withdrawn in the first cycle, so
// the second cycle finds nothing pending and each line appears once.
TEST_F(CycleSettingsTest, RefusedRequestsArePrintedOnce) {
  up();
  request(cam().trigger_mode_, 5);
  request(cam().acq_mode_, 9);
  IIII bad{1, 3, 10, 10};
  request(cam().shutter_, bad);

  cam().camera_update_settings();
  cam().camera_update_settings();

  EXPECT_EQ(printed_count("Unsupported Trigger mode: 5 -> ignored"), 1u);
  EXPECT_EQ(printed_count("Unsupported acquisition mode: 9 -> ignored"), 1u);
  EXPECT_EQ(printed_count("Invalid parameters for mode or modex (shouldn't be 3)"), 1u);
  EXPECT_EQ(printed_count("camera_set_shutter() failed: NOT supported"), 1u);
  EXPECT_EQ(lines_starting("camera_set_trigger() failed: ").size(), 1u);
  expect_withdrawn(cam().trigger_mode_);
  expect_withdrawn(cam().acq_mode_);
  expect_withdrawn(cam().shutter_);
  EXPECT_EQ(sdk_count("SetTriggerMode"), 0);
  EXPECT_EQ(sdk_count("SetAcquisitionMode"), 0);
  // The refused shutter stops being re-applied.
  EXPECT_EQ(sdk_count("SetShutterEx"), 0);
}

}  // namespace
}  // namespace settings_test
