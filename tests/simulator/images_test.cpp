// Image shapes per read mode and binning, dark level, gains, saturation,
// binning of charge, noise and the frame number in the first pixels.
#include <cmath>
#include <numeric>

#include "sim_fixture.h"

using qcamsim::Family;

namespace {

// Averages the pixels from index `from` on. The default of 3 skips the pixels that carry the frame
// number, which would distort the mean; tests that turn numbering off pass 0. The vector must hold
// more than `from` pixels, as the divisor is size minus `from`.
double mean_of(const std::vector<uint16_t>& px, std::size_t from = 3) {
  double s = 0;
  for (std::size_t i = from; i < px.size(); ++i) s += px[i];
  return s / static_cast<double>(px.size() - from);
}

// Population standard deviation (divides by N) around mean_of with the same `from`, so both skip
// the same leading pixels.
double stddev_of(const std::vector<uint16_t>& px, std::size_t from = 3) {
  const double m = mean_of(px, from);
  double s = 0;
  for (std::size_t i = from; i < px.size(); ++i) s += (px[i] - m) * (px[i] - m);
  return std::sqrt(s / static_cast<double>(px.size() - from));
}

}  // namespace

TEST_F(SimTest, ImageShapesFollowReadModeBinningTracksAndCrop) {
  use({{Family::dune, 7}});  // 1024 x 256
  int bottom = 0, gap = 0;
  // First and last row of each of three tracks, both inclusive; the track 100..100 is a single
  // row. The lambdas below hold this array by reference, so it has to outlive the loop.
  int areas[] = {10, 19, 100, 100, 200, 250};
  struct Case {
    const char* what;
    std::function<unsigned()> setup;
    int width, height;
  };
  // The cases run in this order on one camera and settings carry over: the SetImage cases rely on
  // the image read mode set by the first one. Where two calls are joined with |, two equal success
  // codes give that same code again. A remainder is dropped: 100 columns binned by 3 give 33
  // pixels.
  const Case cases[] = {
      {"full image", [] { return SetReadMode(4); }, 1024, 256},
      {"binned 2x4", [] { return SetImage(2, 4, 1, 1024, 1, 256); }, 512, 64},
      {"region 1..100 x 1..50 binned 2x5", [] { return SetImage(2, 5, 1, 100, 1, 50); }, 50, 10},
      {"region with remainder", [] { return SetImage(3, 1, 1, 100, 11, 20); }, 33, 10},
      {"FVB", [] { return SetReadMode(0); }, 1024, 1},
      {"single track", [] { return SetReadMode(3) | SetSingleTrack(128, 20); }, 1024, 1},
      {"multi track", [&] { return SetReadMode(1) | SetMultiTrack(4, 10, 0, &bottom, &gap); }, 1024, 4},
      {"random tracks", [&] { return SetReadMode(2) | SetRandomTracks(3, areas); }, 1024, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.setup(), QCAM_SUCCESS);
    const auto sh = qcamsim::image_shape(0);
    EXPECT_EQ(sh.width, c.width);
    EXPECT_EQ(sh.height, c.height);
    ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
    ASSERT_TRUE(wait_idle(60));
    // Eight elements more than the image, all preset to a marker, so the checks can tell written,
    // cleared and untouched pixels apart.
    std::vector<uint16_t> px(static_cast<std::size_t>(c.width) * c.height + 8, 0xBEEF);
    // A buffer one pixel short is refused; the larger one on the next line is accepted, and the
    // frame can still be fetched after the refusal.
    EXPECT_EQ(GetAcquiredData16(px.data(), c.width * c.height - 1), QCAM_P2INVALID);
    ASSERT_EQ(GetAcquiredData16(px.data(), px.size()), QCAM_SUCCESS);
    EXPECT_EQ(px.back(), 0) << "pixels past the image are cleared";
    EXPECT_NE(px[c.width * c.height - 1], 0xBEEF);
  }
  // Multi track reports where its tracks are: 4 tracks of 10 rows, even gaps.
  EXPECT_EQ(gap, (256 - 40) / 5);
  // Four tracks leave five gaps: 216 free rows / 5 = 43 in whole rows. Rows count from 1, so the
  // first track starts at row 44.
  EXPECT_EQ(bottom, gap + 1);

  // Crop mode on an EMCCD: the image is the crop area, read out faster.
  use({{Family::exa_ultra, 8}});
  // Taken before cropping, as timings follow the current settings.
  const double full = qcamsim::timings(0).readout;
  // The crop is 64 rows high and 128 columns wide; binned 2x2 that makes an image 64 wide and 32
  // high.
  ASSERT_EQ(SetIsolatedCropModeEx(1, 64, 128, 2, 2, 1, 1), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::image_shape(0).width, 64);
  EXPECT_EQ(qcamsim::image_shape(0).height, 32);
  EXPECT_LT(qcamsim::timings(0).readout, full / 4);
  auto img = single_scan();
  EXPECT_EQ(img.size(), 64u * 32u);
  ASSERT_EQ(SetIsolatedCropMode(0, 1, 1, 1, 1), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::image_shape(0).width, 512);
}

// Noise, light and numbering are all off, so every pixel, the first three included, must equal the
// computed level to within the rounding to whole counts (0.5).
TEST_F(SimTest, DarkFrameWithoutNoiseIsTheExpectedDarkLevel) {
  use({{Family::dune, 7}});
  qcamsim::set_noise(false);
  qcamsim::set_light(false);
  qcamsim::set_frame_numbering(false);
  ASSERT_EQ(SetExposureTime(1.0f), QCAM_SUCCESS);
  const double level = qcamsim::expected_dark_level(0);
  EXPECT_GT(level, qcamsim::model(0).baseline_adu) << "dark current adds to the baseline";
  auto px = single_scan();
  for (std::size_t i = 0; i < px.size(); ++i) ASSERT_NEAR(px[i], level, 0.5) << i;

  // Binning sums the dark charge of four pixels; the baseline is added once.
  ASSERT_EQ(SetImage(2, 2, 1, 1024, 1, 256), QCAM_SUCCESS);
  // Read again because the expected level depends on the binning. With a baseline of 100 and an
  // unbinned level of 103, for example, it would be 100 + 4 * 3 = 112, not 412.
  const double binned = qcamsim::expected_dark_level(0);
  const double base = qcamsim::model(0).baseline_adu;
  EXPECT_NEAR(binned - base, 4 * (level - base), 1e-6);
  px = single_scan();
  EXPECT_NEAR(mean_of(px, 0), binned, 0.5);

  // The shutter closed gives a dark frame even with light.
  qcamsim::set_light(true);
  // Shutter mode 2 keeps the light out. Mode 0, set further down, lets it in during the exposure.
  // The 2x2 binning is still active, so `binned` remains the level to compare with.
  ASSERT_EQ(SetShutter(0, 2, 10, 10), QCAM_SUCCESS);
  px = single_scan();
  EXPECT_NEAR(mean_of(px, 0), binned, 0.5);
  ASSERT_EQ(SetShutter(0, 0, 10, 10), QCAM_SUCCESS);
  px = single_scan();
  EXPECT_GT(mean_of(px, 0), binned + 100);
}

TEST_F(SimTest, DarkLevelRisesWithTemperature) {
  use({{Family::kite, 7}});
  qcamsim::set_noise(false);
  qcamsim::set_light(false);
  ASSERT_EQ(SetExposureTime(10.0f), QCAM_SUCCESS);
  // 4x4 binning gathers the dark charge of 16 pixels in each of 512 x 512, which makes the rise
  // between temperatures easier to measure.
  ASSERT_EQ(SetImage(4, 4, 1, 2048, 1, 2048), QCAM_SUCCESS);
  double prev = 0;
  for (float t : {-60.0f, -20.0f, 0.0f, 20.0f}) {
    qcamsim::set_ambient_temperature(0, t);  // no warming during the test
    qcamsim::set_sensor_temperature(0, t);
    const double level = qcamsim::expected_dark_level(0);
    EXPECT_GT(level, prev) << t;
    auto px = single_scan();
    // Numbering is still on here, so the mean leaves out the first three pixels.
    EXPECT_NEAR(mean_of(px), level, 1.0) << t;
    prev = level;
  }
  // Cold, the dark current is negligible: the level is the baseline.
  qcamsim::set_sensor_temperature(0, -60.0f);
  EXPECT_NEAR(qcamsim::expected_dark_level(0), qcamsim::model(0).baseline_adu, 1.0);
}

// Every check compares a new scan with `plain`, the signal at the starting gains. That works only
// because noise, scene motion and frame numbers are off, so that the settings account for the
// differences.
TEST_F(SimTest, GainsScaleTheSignalAndSaturationClipsIt) {
  open();  // exa-ultra: amplifier 1 is the EM one
  qcamsim::set_noise(false);
  qcamsim::set_scene_motion(false);
  qcamsim::set_frame_numbering(false);
  qcamsim::set_sensor_temperature(0, -80.0f);
  ASSERT_EQ(SetExposureTime(0.1f), QCAM_SUCCESS);
  const double base = qcamsim::model(0).baseline_adu;
  // Takes a new scan on each call and subtracts the baseline, which gain does not multiply.
  auto signal = [&] { return mean_of(single_scan(), 0) - base; };
  const double plain = signal();
  // Guards the ratios below: with no signal, 2 * 0 and 10 * 0 would match whatever the gain did.
  ASSERT_GT(plain, 1.0);
  ASSERT_EQ(SetPreAmpGain(1), QCAM_SUCCESS);  // x2
  // The tolerance is a share of the signal plus one count for rounding: a plain signal of 100 must
  // become 200 within 3.
  EXPECT_NEAR(signal(), 2 * plain, 0.02 * plain + 1);
  ASSERT_EQ(SetPreAmpGain(0), QCAM_SUCCESS);
  // EM gain on the conventional amplifier does nothing ...
  ASSERT_EQ(SetEMGainMode(3), QCAM_SUCCESS);
  ASSERT_EQ(SetEMCCDGain(10), QCAM_SUCCESS);
  EXPECT_NEAR(signal(), plain, 0.01 * plain + 1);
  // ... and multiplies the charge on the EM amplifier.
  ASSERT_EQ(SetOutputAmplifier(1), QCAM_SUCCESS);
  // Speeds are indexed per amplifier, so one is chosen for amplifier 1 after switching to it.
  ASSERT_EQ(SetHSSpeed(1, 0), QCAM_SUCCESS);
  EXPECT_NEAR(signal(), 10 * plain, 0.02 * plain * 10 + 1);

  // Saturation at the bit depth.
  ASSERT_EQ(SetEMAdvanced(1), QCAM_SUCCESS);
  // Together with the exposure on the next line this drives the pixels far past full scale: a
  // plain signal above 1 times gain 1000 times 100 for the longer exposure is over 100000. The
  // result must stop at 65535 (2^16 - 1) and not wrap around.
  ASSERT_EQ(SetEMCCDGain(1000), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(10.0f), QCAM_SUCCESS);
  auto px = single_scan();
  EXPECT_EQ(*std::max_element(px.begin(), px.end()), 65535);
}

// Compares three separate scans of one scene, which has to stand still for the sums to match.
TEST_F(SimTest, BinningAndFullVerticalBinningSumCharge) {
  use({{Family::norra, 3}});  // 2000 x 256
  qcamsim::set_noise(false);
  qcamsim::set_scene_motion(false);
  qcamsim::set_frame_numbering(false);
  qcamsim::set_sensor_temperature(0, -70.0f);
  // Kept short because the sums hold only while no pixel clips, and full vertical binning piles
  // 256 rows into one pixel.
  ASSERT_EQ(SetExposureTime(0.0005f), QCAM_SUCCESS);
  const double base = qcamsim::model(0).baseline_adu;
  auto full = single_scan();  // 2000 x 256
  ASSERT_EQ(SetReadMode(0), QCAM_SUCCESS);
  auto fvb = single_scan();  // 2000 x 1
  ASSERT_EQ(fvb.size(), 2000u);
  for (int x : {0, 333, 1000, 1999}) {
    double col = 0;
    // Pixels are stored row by row, 2000 per row. The baseline comes off every unbinned pixel, but
    // just once off the binned one. Rounding can add up to 256 * 0.5 = 128 counts, so a margin of
    // 256 leaves room.
    for (int y = 0; y < 256; ++y) col += full[y * 2000 + x] - base;
    EXPECT_NEAR(fvb[x] - base, col, 0.01 * col + 256) << x;  // rounding of 256 pixels
  }
  // Back from full vertical binning to image mode, where the SetImage region and binning shape the
  // frame.
  ASSERT_EQ(SetReadMode(4), QCAM_SUCCESS);
  ASSERT_EQ(SetImage(2, 2, 1, 2000, 1, 256), QCAM_SUCCESS);
  auto bin = single_scan();  // 1000 x 128
  for (int y : {0, 64, 127})
    for (int x : {0, 500, 999}) {
      // Binned pixel (x, y) covers columns 2x and 2x+1 and rows 2y and 2y+1: (500, 64) is columns
      // 1000 and 1001 of rows 128 and 129. Four roundings of 0.5 explain the tolerance of 2.
      double sum = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) sum += full[(2 * y + dy) * 2000 + 2 * x + dx] - base;
      EXPECT_NEAR(bin[y * 1000 + x] - base, sum, 2.0) << x << "," << y;
    }
}

// With no light and almost no dark current, the spread left in a frame is the read noise.
TEST_F(SimTest, NoiseHasTheReadNoiseOfTheSpeed) {
  open();
  qcamsim::set_light(false);
  qcamsim::set_sensor_temperature(0, -90.0f);  // no dark current to speak of
  ASSERT_EQ(SetExposureTime(0.001f), QCAM_SUCCESS);
  const auto& m = qcamsim::model(0);
  for (int speed = 0; speed < 3; ++speed) {
    ASSERT_EQ(SetHSSpeed(0, speed), QCAM_SUCCESS);
    auto px = single_scan();
    // Converts electrons to counts: 10 electrons at 5 per count would be 2 counts, accepted within
    // 0.1 * 2 + 0.3 = 0.5. The first index is the amplifier and matches the 0 passed to
    // SetHSSpeed.
    const double want = m.read_noise_e[0][speed] / m.electrons_per_adu;
    EXPECT_NEAR(stddev_of(px), want, 0.1 * want + 0.3) << speed;
    EXPECT_NEAR(mean_of(px), m.baseline_adu, 0.5);
  }
}

// Noise and frame numbers are off because either would make two frames differ even with a still
// scene.
TEST_F(SimTest, SceneMovesBetweenFrames) {
  open();
  qcamsim::set_noise(false);
  qcamsim::set_frame_numbering(false);
  auto a = single_scan();
  varox::clock::sleep_s(2.0);
  auto b = single_scan();
  EXPECT_NE(a, b);
  qcamsim::set_scene_motion(false);
  a = single_scan();
  varox::clock::sleep_s(2.0);
  b = single_scan();
  EXPECT_EQ(a, b);
}

TEST_F(SimTest, FrameNumberIsEncodedInTheFirstPixels) {
  open();
  auto px = single_scan();
  auto n = qcamsim::decode_frame_number(px.data(), px.size());
  ASSERT_TRUE(n.has_value());
  // Numbers start at 1 on the freshly reset simulator and go up by one per frame.
  EXPECT_EQ(*n, 1u);
  px = single_scan();
  EXPECT_EQ(qcamsim::decode_frame_number(px.data(), px.size()), 2u);
  // Numbers above 16 bits use the second pixel.
  const uint16_t big[] = {0x0001, 0x0002, static_cast<uint16_t>(0xA5A5 ^ 0x0001 ^ 0x0002)};
  EXPECT_EQ(qcamsim::decode_frame_number(big, 3), 0x00020001u);
  // The check word for 1 and 2 would be 0xA5A6, not 3, so this is no frame number. Two pixels
  // alone are refused as well, since the check word is missing.
  const uint16_t bad[] = {1, 2, 3};
  EXPECT_FALSE(qcamsim::decode_frame_number(bad, 3).has_value());
  EXPECT_FALSE(qcamsim::decode_frame_number(big, 2).has_value());
  // Off: the first pixels are image data.
  qcamsim::set_frame_numbering(false);
  // Makes the first three pixels equal, so the outcome is fixed: for p, p the check word would be
  // 0xA5A5, which a dark level p does not match.
  qcamsim::set_noise(false);
  qcamsim::set_light(false);
  px = single_scan();
  EXPECT_FALSE(qcamsim::decode_frame_number(px.data(), px.size()).has_value());
  EXPECT_NEAR(px[0], qcamsim::expected_dark_level(0), 0.5);
}
