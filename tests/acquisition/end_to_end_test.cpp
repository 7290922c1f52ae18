// A location on the simulated camera driven by the server's update thread:
// continuous acquisition, the newest image, image files, the shutdown that
// waits for a warm sensor, and background images with subtraction.
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include "acq_test_util.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using acq_test::eventually;

class EndToEnd : public acq_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Slower than the other tests: the real time an image costs (rendering,
    // files) must stay well below the update periods that count as "no image".
    varox::clock::set_scale(kScale);
    varox::Server::instance().set_update_period(10000);  // 0.1 s of real time
  }
  void TearDown() override {
    // The update thread would revive the acquisition thread: stop it first.
    varox::Server::instance().stop();
    DataDirTest::TearDown();
  }

  // Bring-up as the server does it (init()), then the update thread runs.
  void run(std::initializer_list<std::pair<std::string, std::string>> config) {
    configure(config);
    if (HasFatalFailure()) return;
    bring_up();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
    ASSERT_FALSE(varox::Server::instance().start());
  }

  std::set<std::string> image_files() const {
    std::set<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(data_dir_))
      if (e.path().extension() == ".tif" || e.path().extension() == ".tiff") out.insert(e.path().string());
    return out;
  }

  // The next image published after `seq`.
  varox::LatestImage next_image(std::uint64_t seq) {
    varox::LatestImage img;
    EXPECT_TRUE(cam().wait_for_image_after(seq, static_cast<std::int64_t>(20000 * varox::clock::scale()), &img));
    return img;
  }

  static constexpr double kScale = 100.0;
};

class ContinuousAcquisition : public EndToEnd, public testing::WithParamInterface<const char*> {};

TEST_P(ContinuousAcquisition, ImagesFlowWithRateCounterAndFiles) {
  run({{"EXPOSURE", "0.01"},
       {"ACQ.MODE", GetParam()},
       {"READ.MODE", "4"},
       {"HBIN", "1"},
       {"VBIN", "1"},
       {"X.START", "1"},
       {"X.END", "512"},
       {"Y.START", "1"},
       {"Y.END", "512"},
       {"SAVE.IMAGE", "1"}});
  if (HasFatalFailure()) return;
  cam().start_.set_value(1);  // a client switches acquisition on

  varox::LatestImage first = next_image(0);
  ASSERT_EQ(first.width, 512);
  ASSERT_EQ(first.height, 512);
  ASSERT_EQ(first.pixels.size(), 512u * 512u);
  EXPECT_FALSE(first.is_spectrum);
  auto n1 = qcamsim::decode_frame_number(first.pixels.data(), first.pixels.size());
  ASSERT_TRUE(n1.has_value());

  varox::LatestImage later = next_image(first.seq + 3);
  auto n2 = qcamsim::decode_frame_number(later.pixels.data(), later.pixels.size());
  ASSERT_TRUE(n2.has_value());
  EXPECT_GT(*n2, *n1);
  EXPECT_GT(later.frame, first.frame);  // FRAME.COUNTER of the images

  ASSERT_TRUE(eventually([&] { return cam().frame_counter_.value() >= 10; }));
  ASSERT_TRUE(eventually([&] { return cam().image_rate_hz_.value() > 0.0f; }));
  EXPECT_GT(cam().image_rate_.count(), 5u);
  EXPECT_GT(cam().update_settings_.count(), 5u);
  EXPECT_EQ(cam().skipped_events_.value(), 0);

  ASSERT_TRUE(eventually([&] { return image_files().size() >= 3; }));
  const std::string last = cam().last_image_file();
  EXPECT_TRUE(std::filesystem::exists(last)) << last;
  EXPECT_EQ(last.rfind(data_dir_, 0), 0u) << last;

  // Switched off: the thread goes idle, the counter and rate read 0.
  cam().start_.set_value(0);
  ASSERT_TRUE(eventually([&] { return cam().frame_counter_.value() == 0 && cam().image_rate_hz_.value() == 0.0f; }));
  EXPECT_TRUE(is_online());
}

INSTANTIATE_TEST_SUITE_P(Modes, ContinuousAcquisition, testing::Values("1", "5"),
                         [](const auto& info) { return std::string(info.param) == "1" ? "SingleScan" : "RunTillAbort"; });

TEST_F(EndToEnd, ShutdownWaitsForTheSensorToWarmUp) {
  run({{"EXPOSURE", "0.01"},
       {"ACQ.MODE", "5"},
       {"READ.MODE", "4"},
       {"X.START", "1"},
       {"X.END", "512"},
       {"Y.START", "1"},
       {"Y.END", "512"},
       {"HBIN", "1"},
       {"VBIN", "1"},
       {"COOLER.ON", "1"},
       {"TEMP.SET", "-20"}});
  if (HasFatalFailure()) return;
  qcamsim::set_sensor_temperature(0, -10.0f);
  cam().start_.set_value(1);
  next_image(0);

  cam().take_offline();  // a client clears the online state
  ASSERT_TRUE(eventually([&] { return !is_up(); })) << quorin_test::join(lines());
  EXPECT_EQ(qcamsim::cold_shutdowns(), 0);
  EXPECT_EQ(sdk_count("ShutDown"), 1);
  EXPECT_EQ(cam().start_.value(), 0);
  EXPECT_EQ(cam().camera_status_text(), "Offline");

  const auto too_cold = lines_starting("update(): Temperature ");
  const auto done = lines_starting("update(): Shutdowning, temperature ");
  ASSERT_FALSE(too_cold.empty()) << quorin_test::join(lines());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_GT(line_index(done[0]), line_index(too_cold.back()));
  auto t = acq_test::number_after(done[0], "temperature ");
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(*t, 2.0);
  EXPECT_GT(qcamsim::sensor_temperature(0), 2.0f);
  EXPECT_GE(sdk_count("CoolerOFF"), 1);
}

TEST_F(EndToEnd, BackgroundWhileIdleIsSubtractedFromPublishedImages) {
  qcamsim::set_noise(false);
  qcamsim::set_light(false);
  qcamsim::set_frame_numbering(false);
  run({{"EXPOSURE", "0.05"},
       {"ACQ.MODE", "1"},
       {"READ.MODE", "4"},
       {"X.START", "1"},
       {"X.END", "512"},
       {"Y.START", "1"},
       {"Y.END", "512"},
       {"HBIN", "1"},
       {"VBIN", "1"},
       {"COOLER.ON", "0"}});
  if (HasFatalFailure()) return;
  const double dark = qcamsim::expected_dark_level(0);
  const auto dark_adu = static_cast<std::uint16_t>(std::lround(dark));
  ASSERT_GT(dark_adu, 50);

  // Without subtraction the published images show the dark level.
  cam().start_.set_value(1);
  varox::LatestImage raw = next_image(0);
  ASSERT_EQ(raw.pixels.size(), 512u * 512u);
  EXPECT_FALSE(raw.background_subtracted);
  EXPECT_EQ(raw.pixels[1000], dark_adu);
  cam().start_.set_value(0);
  ASSERT_TRUE(eventually([&] { return cam().frame_counter_.value() == 0; }));

  // A client asks for a background while the camera is idle.
  request(cam().make_calib_, 1);
  ASSERT_TRUE(eventually([&] { return cam().calib_done_.value() == 1; })) << quorin_test::join(lines());
  EXPECT_EQ(cam().make_calib_.value(), 0);
  auto bkg = cam().calib_image();
  ASSERT_TRUE(bkg);
  ASSERT_EQ(bkg->width, 512);
  ASSERT_EQ(bkg->height, 512);
  std::size_t at_dark = 0;
  for (std::size_t i = 0; i < 512u * 512u; ++i) at_dark += bkg->pixels16()[i] == dark_adu;
  EXPECT_EQ(at_dark, 512u * 512u);

  request(cam().bkg_subst_, 1);
  // The flag is set before the state text; wait for the text, which comes last.
  ASSERT_TRUE(eventually([&] { return cam().bkg_subst_str.str() == "On"; }));
  EXPECT_TRUE(cam().bkg_subst_enabled.load());
  const std::uint64_t seq = cam().latest_image_seq();
  cam().start_.set_value(1);
  varox::LatestImage img = next_image(seq);
  ASSERT_EQ(img.pixels.size(), 512u * 512u);
  EXPECT_TRUE(img.background_subtracted);
  std::size_t zero = 0;
  for (auto v : img.pixels) zero += v == 0;
  EXPECT_EQ(zero, img.pixels.size());
}

}  // namespace
