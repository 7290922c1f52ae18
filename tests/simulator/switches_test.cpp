// Image switches from QCAM_SIM_SWITCHES and fast frames (a pool of frames
// formed once, stamped per readout).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using qcamsim::Switches;

// Runs each text through parse_switches and checks the result, all four fields and, for refused
// text, the message. In the table on and 1 mean the same, as do off and 0, blanks around names,
// values and commas are ignored, and names are case sensitive. Blank text is accepted, but an
// empty entry between or after commas is not.
TEST(SimSwitches, ParsesNameValuePairsAndRefusesBadText) {
  struct Case {
    const char* text;
    bool ok;
    Switches want;  // when ok
    const char* named;  // a word the error must hold (when not ok)
  };
  const Case cases[] = {
      {"", true, {}, ""},
      {"  ", true, {}, ""},
      {"fast=on", true, {true, true, true, true}, ""},
      {" noise = off , motion=0,stamp=1, fast = 1 ", true, {false, false, true, true}, ""},
      {"stamp=off", true, {true, true, false, false}, ""},
      {"fast", false, {}, "name=on|off"},
      {"fast=yes", false, {}, "yes"},
      {"fast=", false, {}, "fast"},
      {"speed=on", false, {}, "speed"},
      {"noise=off,noise=on", false, {}, "twice"},
      {"noise=off,,fast=on", false, {}, "empty"},
      {"noise=off,", false, {}, "empty"},
      {"Noise=off", false, {}, "Noise"},
  };
  for (const Case& c : cases) {
    // Each field starts as the opposite of its default (noise, motion and stamp on, fast off), so
    // a field the parser leaves untouched fails the checks below.
    Switches out{false, false, false, true};
    std::string err;
    EXPECT_EQ(qcamsim::parse_switches(c.text, out, &err), c.ok) << c.text;
    // Refused text must yield the defaults, not the pairs read before the error:
    // "noise=off,noise=on" has to end with noise on.
    const Switches want = c.ok ? c.want : Switches{};
    EXPECT_EQ(out.noise, want.noise) << c.text;
    EXPECT_EQ(out.motion, want.motion) << c.text;
    EXPECT_EQ(out.stamp, want.stamp) << c.text;
    EXPECT_EQ(out.fast, want.fast) << c.text;
    if (!c.ok) {
      EXPECT_NE(err.find(c.named), std::string::npos) << c.text << ": " << err;
    }
  }
}

TEST(SimSwitches, EnvironmentSetsTheSwitchesAndBadTextChangesNothing) {
  ::setenv("QCAM_SIM_SWITCHES", "stamp=off,fast=on", 1);
  qcamsim::reset_from_env();
  EXPECT_TRUE(qcamsim::fast_frames());
  EXPECT_FALSE(qcamsim::frame_numbering());

  ::setenv("QCAM_SIM_SWITCHES", "fast=on,stamp=maybe", 1);
  // Clears the stamp=off and fast=on of the first part, so the checks below can only see what the
  // bad text did.
  qcamsim::reset({{qcamsim::Family::exa_ultra, 10001}});  // defaults: numbering on, fast off
  testing::internal::CaptureStderr();
  qcamsim::apply_switches_from_env();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("QCAM_SIM_SWITCHES"), std::string::npos) << err;
  EXPECT_NE(err.find("maybe"), std::string::npos) << err;
  // The text starts with a valid fast=on, yet fast stays off: one bad pair discards the whole
  // text.
  EXPECT_FALSE(qcamsim::fast_frames());
  EXPECT_TRUE(qcamsim::frame_numbering());

  ::unsetenv("QCAM_SIM_SWITCHES");
  qcamsim::set_fast_frames(true);
  qcamsim::reset_from_env();  // unset: the defaults of a reset
  EXPECT_FALSE(qcamsim::fast_frames());
  EXPECT_TRUE(qcamsim::frame_numbering());
  qcamsim::reset({{qcamsim::Family::exa_ultra, 10001}});
}

// The checks here are EXPECT because ASSERT cannot be used in a function that returns a value;
// after a failed read the caller still gets a buffer of the full size.
std::vector<uint16_t> newest(std::size_t pixels) {
  std::vector<uint16_t> px(pixels);
  EXPECT_EQ(GetMostRecentImage16(px.data(), static_cast<uint32_t>(px.size())), QCAM_SUCCESS);
  return px;
}

TEST_F(SimTest, FastFramesCarryConsecutiveStampsBeyondThePoolSize) {
  open();
  qcamsim::set_fast_frames(true);
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.001f), QCAM_SUCCESS);
  const qcamsim::Shape sh = qcamsim::image_shape(0);
  // For a 512 x 512 image a frame takes 512 KiB, so 64 MiB holds 128 frames and the loop below
  // reads 178.
  const std::size_t pixels = static_cast<std::size_t>(sh.width) * sh.height;
  // The pool holds at least 64 MiB: read past its end so that frames repeat.
  const std::size_t frames = (std::size_t{64} << 20) / (pixels * 2) + 50;
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  std::vector<uint16_t> first;
  std::uint32_t expect = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    ASSERT_EQ(WaitForAcquisition(), QCAM_SUCCESS);
    std::vector<uint16_t> px = newest(pixels);
    const auto n = qcamsim::decode_frame_number(px.data(), px.size());
    ASSERT_TRUE(n.has_value()) << k;
    if (k == 0) {
      expect = *n;
      first = px;
    }
    // The first stamp sets the start and each later one must be exactly one higher, so a pool
    // frame served again with its old number fails here.
    ASSERT_EQ(*n, expect) << "frame " << k;
    ++expect;
    if (k == 1) {
      // The first three pixels are left out because they carry the frame number, which differs
      // between any two frames.
      EXPECT_FALSE(std::equal(px.begin() + 3, px.end(), first.begin() + 3));  // its own noise
    }
  }
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::frame_stats(0).skipped, 0u);
}

TEST_F(SimTest, FastFramesAreTheImagesOfTheSettingsInForce) {
  open();
  // Without noise and motion two scans of the same settings are equal pixel for pixel, which the
  // comparisons below rely on.
  qcamsim::set_noise(false);
  qcamsim::set_scene_motion(false);
  // A binned sub-image, formed the usual way and served from the pool.
  ASSERT_EQ(SetImage(2, 2, 101, 300, 51, 250), QCAM_SUCCESS);
  const std::vector<uint16_t> formed = single_scan();
  qcamsim::set_fast_frames(true);
  const std::vector<uint16_t> fast = single_scan();
  ASSERT_EQ(fast.size(), formed.size());
  // Columns 101 to 300 and rows 51 to 250 are 200 each, halved by the binning.
  ASSERT_EQ(fast.size(), 100u * 100u);
  // The usual scan took number 1; switching to fast frames goes on with the count.
  EXPECT_EQ(qcamsim::decode_frame_number(fast.data(), fast.size()), 2u);
  EXPECT_TRUE(std::equal(fast.begin() + 3, fast.end(), formed.begin() + 3));
  // New settings, new pool: the full sensor.
  ASSERT_EQ(SetImage(1, 1, 1, 512, 1, 512), QCAM_SUCCESS);
  qcamsim::set_fast_frames(false);
  const std::vector<uint16_t> full = single_scan();
  qcamsim::set_fast_frames(true);
  const std::vector<uint16_t> full_fast = single_scan();
  ASSERT_EQ(full_fast.size(), 512u * 512u);
  EXPECT_TRUE(std::equal(full_fast.begin() + 3, full_fast.end(), full.begin() + 3));
  // Numbering off: the first pixels are image data in fast mode too.
  qcamsim::set_frame_numbering(false);
  const std::vector<uint16_t> unstamped_fast = single_scan();
  qcamsim::set_fast_frames(false);
  // With no stamp in either image the whole vectors are compared, first three pixels included.
  EXPECT_EQ(unstamped_fast, single_scan());
}

}  // namespace
