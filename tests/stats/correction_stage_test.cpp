// The software correction off the camera's path: the correction stage's
// thread makes the corrected frames for the writer and the live view, the
// hand-over never waits for it, and what it cannot take is counted; a dark
// and flat taken are kept in the data directory and give the same corrected
// frames after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "correction.h"
#include "fake_camera.h"
#include "frame_pipeline.h"
#include "services.h"
#include "varox/frame.h"

using fake::FakeCamera;
using fake::TempDir;
namespace fs = std::filesystem;
namespace vd = varox::detail;

namespace {

constexpr std::int64_t kWaitMs = 3600 * 1000;  // an hour of clock time

std::vector<std::uint16_t> pattern(int w, int h, int base, int spread, int seed) {
  std::vector<std::uint16_t> px(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < px.size(); ++i)
    px[i] = static_cast<std::uint16_t>(base + (static_cast<int>(i) * 7 + seed * 31) % spread);
  return px;
}

// A camera whose frames are its whole sensor, in a data directory of its own.
struct Camera {
  Camera(const std::string& dir, int w, int h, const std::string& name = "CORRSTAGE") : cam(name, w, h), w(w), h(h) {
    varox::Server::instance().set_data_dir(dir);
    cam.save_files_.set_value(0);
    cam.online();
    cam.detector_width = w, cam.detector_height = h;
  }
  ~Camera() { varox::Server::instance().set_data_dir(""); }

  // An image read out and handed to the file service (not to the output thread).
  void hand_over(const std::vector<std::uint16_t>& px) {
    cam.read_out(px, w, h);
    EXPECT_EQ(cam.camera_write_image_to_file(w, h, 2, cam.image_buf, nullptr), 0);
  }
  // Takes a dark of `n` frames through the camera's path.
  std::vector<float> take_dark(int n) {
    cam.corr_dark_take_.set_value(n);
    std::vector<double> sum(static_cast<std::size_t>(w) * h, 0);
    for (int k = 0; k < n; ++k) {
      const auto px = pattern(w, h, 100, 17, k);
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += px[i];
      hand_over(px);
    }
    EXPECT_TRUE(cam.wait_files_written(kWaitMs));
    EXPECT_EQ(cam.corr_dark_.value(), 2) << cam.corr_state_.value();
    std::vector<float> dark(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) dark[i] = static_cast<float>(sum[i] / n);
    return dark;
  }
  std::vector<std::uint16_t> less_dark(const std::vector<std::uint16_t>& px, const std::vector<float>& dark) {
    std::vector<std::uint16_t> out(px.size());
    vd::correct_pixels(px.data(), px.size(), dark.data(), nullptr, out.data());
    return out;
  }
  std::vector<std::vector<std::uint16_t>> written() {
    std::vector<std::vector<std::uint16_t>> out;
    std::set<std::string> names;
    if (fs::exists(cam.data_directory()))
      for (const auto& e : fs::recursive_directory_iterator(cam.data_directory()))
        if (e.path().extension() == ".tiff" && e.path().filename().string().rfind("correction_", 0) != 0)
          names.insert(e.path().string());
    for (const std::string& name : names) {
      int fw = 0, fh = 0;
      out.emplace_back();
      EXPECT_TRUE(vd::read_tiff16("test", name, &fw, &fh, &out.back(), false)) << name;
    }
    return out;
  }

  FakeCamera cam;
  int w, h;
};

}  // namespace

// The stage is held on its first frame: the camera goes on handing frames
// over, the ones the stage has no room for are skipped and counted (and lost
// to the writer, which takes corrected frames), and the one it took is
// written corrected once it is let go.
TEST(CorrectionStage, TheHandOverNeverWaitsForItFramesItHasNoRoomForAreSkipped) {
  TempDir dir;
  Camera c(dir.path(), 256, 160);  // a frame larger than the stage's share of a 1 MiB budget
  const std::vector<float> dark = c.take_dark(2);
  varox::Server::instance().set_frame_memory(std::size_t{1} << 20);
  ASSERT_EQ(fake::client_write(c.cam.corr_use_, "files", &c.cam), 0);
  c.cam.corr_on_.set_value(1);
  c.cam.save_files_.set_value(1);
  c.cam.set_correction_hold(true);
  const auto first = pattern(c.w, c.h, 500, 300, 7);
  c.hand_over(first);
  for (int k = 0; k < 4; ++k) c.hand_over(pattern(c.w, c.h, 500, 300, 8 + k));
  EXPECT_EQ(c.cam.corr_skipped_.value(), 4);
  EXPECT_EQ(c.cam.frames_dropped_.value(), 4) << "lost to the writer";
  c.cam.set_correction_hold(false);
  EXPECT_TRUE(c.cam.wait_files_written(kWaitMs));
  varox::Server::instance().set_frame_memory(vd::default_frame_memory);
  const auto files = c.written();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], c.less_dark(first, dark));
  EXPECT_EQ(c.cam.corr_state_.value().rfind("applied: less the dark of 2 frames taken ", 0), 0u)
      << c.cam.corr_state_.value();
}

// A take held up behind frames it has no room for costs the files that take
// raw frames none of theirs: they are written as they come, the take waits
// for later frames.
TEST(CorrectionStage, ATakeHeldUpCostsTheRawFilesNoFrame) {
  TempDir dir;
  Camera c(dir.path(), 256, 160);
  varox::Server::instance().set_frame_memory(std::size_t{1} << 20);  // room for one frame in the stage
  c.cam.save_files_.set_value(1);
  c.cam.set_correction_hold(true);
  c.cam.corr_dark_take_.set_value(3);
  std::vector<std::vector<std::uint16_t>> handed;
  for (int k = 0; k < 5; ++k) {
    handed.push_back(pattern(c.w, c.h, 100, 17, k));
    c.hand_over(handed.back());
  }
  EXPECT_EQ(c.cam.corr_skipped_.value(), 4);
  EXPECT_EQ(c.cam.frames_dropped_.value(), 0);
  c.cam.set_correction_hold(false);
  EXPECT_TRUE(c.cam.wait_files_written(kWaitMs));
  EXPECT_EQ(c.written(), handed) << "every frame written raw";
  EXPECT_EQ(c.cam.corr_dark_take_.value(), 3) << "one frame of three taken";
  for (int k = 0; k < 2; ++k) {
    c.hand_over(pattern(c.w, c.h, 100, 17, 9));
    EXPECT_TRUE(c.cam.wait_files_written(kWaitMs));
  }
  varox::Server::instance().set_frame_memory(vd::default_frame_memory);
  EXPECT_EQ(c.cam.corr_dark_take_.value(), 0);
  EXPECT_EQ(c.cam.corr_dark_.value(), 2) << c.cam.corr_state_.value();
}

// The live view takes corrected images when CORR.USE names it, marked so;
// otherwise raw ones, as the files that do not take corrected frames.
TEST(CorrectionStage, TheLiveViewTakesCorrectedImagesWhenAsked) {
  TempDir dir;
  Camera c(dir.path(), 64, 40);
  const std::vector<float> dark = c.take_dark(3);
  c.cam.corr_on_.set_value(1);
  c.cam.save_files_.set_value(1);
  c.cam.update();  // starts the output thread
  std::uint64_t seq = c.cam.latest_image_seq();
  const struct {
    const char* use;
    bool live, files;
  } cases[] = {{"live", true, false}, {"stats", false, false}, {"live files", true, true}, {"files", false, true}};
  std::size_t written = 0;
  for (const auto& k : cases) {
    ASSERT_EQ(fake::client_write(c.cam.corr_use_, k.use, &c.cam), 0);
    const auto px = pattern(c.w, c.h, 400, 900, static_cast<int>(seq));
    ASSERT_TRUE(fake::eventually([&] { return c.cam.output_is_waiting(); }));
    ASSERT_TRUE(c.cam.deliver_to_files_and_output(px, c.w, c.h));
    std::shared_ptr<const varox::LatestImage> img;
    ASSERT_TRUE(c.cam.wait_for_newest_after(seq, kWaitMs, &img)) << k.use;
    seq = img->seq;
    const auto want = c.less_dark(px, dark);
    EXPECT_EQ(img->corrected, k.live) << k.use;
    EXPECT_EQ(std::vector<std::uint16_t>(img->pixels), k.live ? want : px) << k.use;
    EXPECT_EQ(img->correction.empty(), !k.live) << k.use << ": " << img->correction;
    ASSERT_TRUE(c.cam.wait_files_written(kWaitMs));
    const auto files = c.written();
    ASSERT_EQ(files.size(), ++written) << k.use;
    EXPECT_EQ(files.back(), k.files ? want : px) << k.use;
  }
}

namespace {

constexpr int W = 48, H = 32, XS = 5, YS = 3;  // a region of the sensor

std::shared_ptr<const varox::Frame> region_frame(const std::vector<std::uint16_t>& px) {
  auto f = std::make_shared<varox::Frame>();
  f->width = W, f->height = H;
  f->pixels = px;
  f->meta.x_start = XS, f->meta.y_start = YS, f->meta.hbin = 1, f->meta.vbin = 1, f->meta.bit_depth = 16;
  return f;
}

}  // namespace

// A dark and a flat taken are kept in the data directory (float TIFFs that
// describe their geometry) and read again by the next server: the same
// corrected pixels, named the same; a sensor they do not fit says why.
TEST(CorrectionStage, ADarkAndFlatTakenAreKeptAndGiveTheSameFramesAfterARestart) {
  TempDir dir;
  const vd::FrameGeometry g = vd::geometry_of(region_frame(pattern(W, H, 0, 1, 0))->meta, W, H);
  const auto raw = region_frame(pattern(W, H, 700, 2000, 5));
  vd::FramePipeline pipeline{std::size_t{16} << 20};
  std::vector<std::uint16_t> before;
  std::string state;
  {
    Camera c(dir.path(), 64, 40);
    vd::CorrectionImages images(&c.cam);
    c.cam.corr_dark_take_.set_value(3);
    for (int k = 0; k < 3; ++k) images.feed_takes(*region_frame(pattern(W, H, 100, 13, k)), g);
    c.cam.corr_flat_take_.set_value(2);
    for (int k = 0; k < 2; ++k) images.feed_takes(*region_frame(pattern(W, H, 900, 500, 10 + k)), g);
    c.cam.corr_on_.set_value(1);
    const auto setup = images.setup_for(g);
    ASSERT_TRUE(setup->applies) << setup->what;
    before = vd::corrected_frame(*raw, *setup, pipeline)->pixels;
    state = c.cam.corr_state_.value();
    EXPECT_NE(state.find("divided by the flat field of 2 frames taken "), std::string::npos) << state;
    const std::string kept = vd::correction_image_path(c.cam, "dark");
    ASSERT_TRUE(fs::exists(kept));
  }
  {
    Camera c(dir.path(), 64, 40);  // the next server: CORR.DARK and CORR.FLAT from its configuration
    vd::CorrectionImages images(&c.cam);
    c.cam.corr_dark_.set_value(2), c.cam.corr_flat_.set_value(2), c.cam.corr_on_.set_value(1);
    const auto setup = images.setup_for(g);
    ASSERT_TRUE(setup->applies) << setup->what;
    EXPECT_EQ(vd::corrected_frame(*raw, *setup, pipeline)->pixels, before);
    EXPECT_EQ(c.cam.corr_state_.value(), state);
    EXPECT_EQ(setup->dark_name.rfind("taken ", 0), 0u) << setup->dark_name;
  }
  {
    Camera c(dir.path(), 40, 30);  // another sensor, smaller than the region they were taken of
    vd::CorrectionImages images(&c.cam);
    c.cam.corr_dark_.set_value(2), c.cam.corr_flat_.set_value(0), c.cam.corr_on_.set_value(1);
    EXPECT_FALSE(images.setup_for(g)->applies);
    EXPECT_EQ(c.cam.corr_state_.value(),
              "not applied: the dark kept in correction_dark.tiff (48 x 32 from (5, 3) binned 1 x 1) does not fit "
              "the sensor (40 x 30)");
  }
}

// Kept files that are not what the server keeps are not used, and
// CORR.STATE says why.
TEST(CorrectionStage, KeptFilesThatAreNotTheServersAreNotUsed) {
  TempDir dir;
  const vd::FrameGeometry g = vd::geometry_of(region_frame(pattern(W, H, 0, 1, 0))->meta, W, H);
  const struct {
    const char* what;
    bool nan;  // else: a plain 16-bit image
    const char* reason;
  } broken[] = {{"a value that is no number", true, "holds values that are no numbers"},
                {"a 16-bit image", false, "is not a correction image of this server"}};
  for (const auto& b : broken) {
    Camera c(dir.path(), 64, 40);
    const std::string path = vd::correction_image_path(c.cam, "dark");
    if (b.nan) {
      vd::CorrectionImage img;
      img.width = W, img.height = H, img.x_start = XS, img.y_start = YS, img.frames = 1;
      std::vector<float> values(static_cast<std::size_t>(W) * H, 100.0f);
      values[17] = std::numeric_limits<float>::quiet_NaN();
      ASSERT_TRUE(vd::keep_correction_image(c.cam, "dark", img, values));
    } else {
      const auto px = pattern(W, H, 100, 10, 1);
      ASSERT_EQ(vd::write_tiff16("test", path, W, H, px.data(), W, "", 0, true, nullptr), 0);
    }
    vd::CorrectionImages images(&c.cam);
    c.cam.corr_dark_.set_value(2), c.cam.corr_flat_.set_value(0), c.cam.corr_on_.set_value(1);
    EXPECT_FALSE(images.setup_for(g)->applies) << b.what;
    EXPECT_EQ(c.cam.corr_state_.value(), std::string("not applied: the dark kept in correction_dark.tiff ") + b.reason)
        << b.what;
  }
}
