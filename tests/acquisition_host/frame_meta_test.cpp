// The index of the keyed properties a frame's metadata reads: the same
// metadata as a fresh search of every property, rebuilt when properties come
// and go or the camera's capabilities change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "fake_camera.h"
#include "frame_meta.h"
#include "varox/frame.h"
#include "varox/properties.h"

using fake::FakeCamera;

namespace {

constexpr std::uint32_t kGateFeature = 0x10;

constexpr varox::PropertyDeclaration kModel[] = {
    {"CAM.MODEL", {"", "status", false, 0, 0, "camera_model", varox::MetaType::text}}};
constexpr varox::PropertyDeclaration kGate[] = {
    {"GATE.WIDTH", {"s", "intensifier", true, 0, kGateFeature, "gate_width", varox::MetaType::number}}};

constexpr varox::PropertyDeclaration kTemperature[] = {
    {"TEMP.RB", {"°C", "cooling", false, 0, 0, "temperature_c", varox::MetaType::number}}};

struct MetaFixture {
  MetaFixture() {
    cam.online();
    cam.exposure_.set_value(0.25f);
  }
  varox::FrameMeta indexed() {
    varox::FrameMeta m;
    varox::detail::fill_frame_meta(cam, 8, 4, &m, &index);
    return m;
  }
  varox::FrameMeta searched() {
    varox::FrameMeta m;
    varox::detail::fill_frame_meta(cam, 8, 4, &m);
    return m;
  }
  FakeCamera cam{"METACAM", 8, 4};
  varox::detail::MetaIndex index;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The keyed values and the absent keys of two fillings agree.
void expect_same(const varox::FrameMeta& a, const varox::FrameMeta& b) {
  EXPECT_EQ(sorted(a.absent), sorted(b.absent));
  EXPECT_EQ(a.camera_model, b.camera_model);
  EXPECT_EQ(std::isnan(a.gate_width), std::isnan(b.gate_width));
  if (!std::isnan(a.gate_width)) {
    EXPECT_EQ(a.gate_width, b.gate_width);
  }
  EXPECT_EQ(a.exposure_s, b.exposure_s);
}

}  // namespace

TEST(MetaIndex, BuiltOnceAndReadsTheValuesOfEachFrame) {
  MetaFixture f;
  varox::FrameMeta first = f.indexed();
  EXPECT_EQ(first.exposure_s, 0.25);
  EXPECT_TRUE(first.has("exposure_s"));
  EXPECT_FALSE(first.has("camera_model"));
  f.cam.exposure_.set_value(0.5f);
  varox::FrameMeta second = f.indexed();
  EXPECT_EQ(second.exposure_s, 0.5);
  EXPECT_EQ(f.index.builds(), 1u);
  expect_same(second, f.searched());
}

TEST(MetaIndex, FollowsPropertiesThatComeAndGo) {
  MetaFixture f;
  f.indexed();
  {
    D_string model("CAM.MODEL camera model", nullptr);
    model.set_value("X-1");
    f.cam.add_property(&model);
    varox::declare_properties(f.cam, kModel);
    const varox::FrameMeta with = f.indexed();
    EXPECT_EQ(with.camera_model, "X-1");
    EXPECT_TRUE(with.has("camera_model"));
    expect_same(with, f.searched());
    f.cam.rem_property(&model);
  }
  // The property is gone (and destroyed): the index must not reach it.
  const varox::FrameMeta without = f.indexed();
  EXPECT_FALSE(without.has("camera_model"));
  EXPECT_EQ(without.camera_model, "");
  expect_same(without, f.searched());
  EXPECT_GE(f.index.builds(), 3u);
}

TEST(MetaIndex, FollowsTheCamerasCapabilities) {
  MetaFixture f;
  varox::D_value<float> gate("GATE.WIDTH gate width", nullptr);
  gate.set_value(0.125f);
  f.cam.add_property(&gate);
  varox::declare_properties(f.cam, kGate);
  struct Case {
    std::uint32_t features;
    bool has_gate;
  };
  // The camera's features change between frames (another camera selected).
  for (const Case c : {Case{kGateFeature, true}, Case{0, false}, Case{kGateFeature | 1, true}}) {
    SCOPED_TRACE(c.features);
    f.cam.publish_capabilities(0, c.features, false);
    const varox::FrameMeta m = f.indexed();
    EXPECT_EQ(m.has("gate_width"), c.has_gate);
    EXPECT_EQ(std::isnan(m.gate_width), !c.has_gate);
    if (c.has_gate) {
      EXPECT_EQ(m.gate_width, 0.125);
    }
    expect_same(m, f.searched());
  }
  f.cam.rem_property(&gate);
}

// A reading the camera has not given yet (a sensor temperature of a camera
// that cannot read it while acquiring) is unknown in the frame, not the
// property's initial 0; the first reading, 0 C included, is the value.
TEST(MetaIndex, AReadingNeverStoredIsUnknownNotZero) {
  MetaFixture f;
  varox::D_value<float> temperature("TEMP.RB temperature read back value", nullptr);
  f.cam.add_property(&temperature);
  varox::declare_properties(f.cam, kTemperature);
  for (const varox::FrameMeta& m : {f.indexed(), f.searched()}) {
    EXPECT_TRUE(m.has("temperature_c"));
    EXPECT_TRUE(std::isnan(m.temperature_c)) << m.temperature_c;
  }
  for (const float reading : {0.0f, -4.5f}) {
    temperature.set_value(reading);
    for (const varox::FrameMeta& m : {f.indexed(), f.searched()}) {
      EXPECT_EQ(m.temperature_c, reading);
    }
  }
  f.cam.rem_property(&temperature);
}

// The settings part of a frame's metadata is read once and kept; a frame
// reused from the pool (the same FrameMeta filled again) still shows every
// value in force at its own filling, whichever kind of store changed it.
TEST(MetaSettings, ReadAgainOnlyAfterAValueBehindThemChanged) {
  MetaFixture f;
  varox::TextBuf model_text;
  D_cam_param_str_const model("CAM.MODEL camera model", &model_text, 80, nullptr);
  f.cam.add_property(&model);
  varox::declare_properties(f.cam, kModel);
  varox::FrameMeta reused;
  varox::detail::fill_frame_meta(f.cam, 8, 4, &reused, &f.index);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const varox::FrameMeta&)> shows;
    bool read_again;
  };
  const Case cases[] = {
      {"nothing", [] {}, [](const auto& m) { return m.exposure_s == 0.25; }, false},
      {"EXPOSURE", [&] { f.cam.exposure_.set_value(0.5f); }, [](const auto& m) { return m.exposure_s == 0.5; }, true},
      {"HBIN", [&] { f.cam.hbin_.set_value(4); }, [](const auto& m) { return m.hbin == 4; }, true},
      {"read mode's name", [&] { f.cam.read_mode_str.set("FVB"); },
       [](const auto& m) { return m.read_mode_name == "FVB"; }, true},
      {"the same name again", [&] { f.cam.read_mode_str.set("FVB"); },
       [](const auto& m) { return m.read_mode_name == "FVB"; }, false},
      {"a keyed text buffer", [&] { model_text.set("X-2"); }, [](const auto& m) { return m.camera_model == "X-2"; },
       true},
      {"serial number", [&] { f.cam.set_camera_serial("SN7"); }, [](const auto& m) { return m.serial_number == "SN7"; },
       true},
      {"background subtraction", [&] { f.cam.bkg_subst_enabled = true; },
       [](const auto& m) { return m.background_subtracted; }, true},
      {"bit depth", [&] { f.cam.bit_depth = 12; }, [](const auto& m) { return m.bit_depth == 12; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = f.index.settings_readings();
    c.change();
    f.cam.frame_counter_.set_value(f.cam.frame_counter_.value() + 1);
    varox::detail::fill_frame_meta(f.cam, 8, 4, &reused, &f.index);
    EXPECT_TRUE(c.shows(reused));
    EXPECT_EQ(reused.frame, static_cast<std::uint32_t>(f.cam.frame_counter_.value()));
    EXPECT_EQ(f.index.settings_readings(), before + (c.read_again ? 1 : 0));
    // A frame that held nothing gets the same; so does a fresh search.
    const varox::FrameMeta fresh = f.indexed();
    EXPECT_TRUE(c.shows(fresh));
    EXPECT_TRUE(c.shows(f.searched()));
    expect_same(fresh, reused);
  }
  f.cam.rem_property(&model);
}

// A pool frame last used for a corrected frame names no correction when it
// holds a frame as read.
TEST(MetaSettings, AReusedFrameNamesNoEarlierCorrection) {
  MetaFixture f;
  varox::FrameMeta m = f.indexed();
  m.software_correction = "dark subtracted";
  m.correction_dark = "taken 2027-01-02T09:24:03.198Z (4 frames)", m.correction_flat = "file flat.tiff";
  varox::detail::fill_frame_meta(f.cam, 8, 4, &m, &f.index);
  EXPECT_EQ(m.software_correction, "");
  EXPECT_EQ(m.correction_dark, "");
  EXPECT_EQ(m.correction_flat, "");
}
