// One frame per handed image: the file service leaves the pixels of the image
// it is handed to the output thread, whose one copy the live view and the
// file writer then share; a holder of a frame never sees it change; a frame
// never gets another image's pixels; the live view has an image of its own
// only where the images differ.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "fake_camera.h"
#include "image_writer.h"
#include "varox/frame.h"

using fake::eventually;
using fake::FakeCamera;
using fake::TempDir;

namespace {

std::vector<std::uint16_t> ramp(std::uint16_t start) {
  std::vector<std::uint16_t> v(32);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(start + 10 * i);
  return v;
}

// What the writer was given: where the pixels were and what they held then.
struct Written {
  const std::uint16_t* data;
  std::vector<std::uint16_t> values;
};
std::mutex written_mx;
std::vector<Written> written;

class ProbeWriter : public varox::detail::ImageWriter {
 public:
  const char* extension() const override { return ".probe"; }
  bool open_series(const varox::detail::SeriesInfo&, std::string*) override { return true; }
  void write_frame(const varox::Frame& f, const std::string&, varox::detail::WriteResult* r) override {
    std::lock_guard<std::mutex> lk(written_mx);
    written.push_back({f.pixels.data(), f.pixels});
    ++r->settled;
  }
  void close_series(varox::detail::WriteResult*) override {}
};

[[maybe_unused]] const bool registered = varox::detail::register_image_format(
    {"probe", [] { return std::unique_ptr<varox::detail::ImageWriter>(new ProbeWriter); }});

struct Shared {
  Shared() {
    varox::Server::instance().set_data_dir(dir.path());
    {
      std::lock_guard<std::mutex> lk(written_mx);
      written.clear();
    }
    cam.file_format_.set_value("probe");
    cam.online();
    EXPECT_FALSE(cam.camera_start_varox_output_thread());
  }
  ~Shared() { varox::Server::instance().set_data_dir(""); }
  // Hands the image to the file service and the output thread; its publication.
  std::shared_ptr<const varox::LatestImage> hand(const std::vector<std::uint16_t>& px, bool files_first = true) {
    EXPECT_TRUE(eventually([&] { return cam.output_is_waiting(); }));
    const std::uint64_t seq = cam.latest_image_seq();
    EXPECT_TRUE(files_first ? cam.deliver_to_files_and_output(px, 8, 4) : cam.deliver(px, 8, 4));
    std::shared_ptr<const varox::LatestImage> img;
    EXPECT_TRUE(cam.wait_for_newest_after(seq, 3600 * 1000, &img));
    return img;
  }
  // Hands the image to the file service alone, while the output thread waits.
  void to_files_only(const std::vector<std::uint16_t>& px) {
    EXPECT_TRUE(eventually([&] { return cam.output_is_waiting(); }));
    cam.read_out(px, 8, 4);
    EXPECT_EQ(cam.camera_write_image_to_file(8, 4, 2, cam.image_buf, nullptr), 0);
  }
  std::vector<Written> files() {
    EXPECT_TRUE(cam.wait_files_written(3600 * 1000));
    std::lock_guard<std::mutex> lk(written_mx);
    return written;
  }
  TempDir dir;
  FakeCamera cam{"SHARECAM", 8, 4};
};

}  // namespace

TEST(SharedFrame, TheLiveViewShowsThePixelsTheWriterGets) {
  Shared s;
  const std::shared_ptr<const varox::LatestImage> img = s.hand(ramp(100));
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->pixels.shared());
  EXPECT_EQ(img->pixels, ramp(100));
  const std::vector<Written> w = s.files();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].data, img->pixels.data());  // one frame, not a copy each
  EXPECT_EQ(w[0].values, ramp(100));
}

TEST(SharedFrame, AHolderSeesItsFrameUnchangedWhileTheNextArrive) {
  Shared s;
  s.cam.set_writer_slowdown_us(200 * 1000);  // the writer still has the first when the others come
  const std::shared_ptr<const varox::LatestImage> first = s.hand(ramp(100));
  const std::shared_ptr<const varox::LatestImage> second = s.hand(ramp(2000));
  const std::shared_ptr<const varox::LatestImage> third = s.hand(ramp(4000));
  EXPECT_EQ(first->pixels, ramp(100));
  EXPECT_EQ(second->pixels, ramp(2000));
  EXPECT_NE(first->pixels.data(), second->pixels.data());
  // A copy a reader changes is its own: the shared frame stays as it was.
  varox::LatestImage mine = *third;
  mine.pixels[0] = 1;
  EXPECT_EQ(third->pixels, ramp(4000));
  const std::vector<Written> w = s.files();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].values, ramp(100));
  EXPECT_EQ(w[1].values, ramp(2000));
  EXPECT_EQ(w[2].values, ramp(4000));
}

TEST(SharedFrame, AFrameOfAnEarlierImageIsNeverShownNorWritten) {
  Shared s;
  // Handed to the file service while the output thread waits, but the camera
  // class hands the output thread another image: the frame never gets its
  // pixels, and is counted as dropped rather than written with another's.
  s.to_files_only(ramp(100));
  const std::shared_ptr<const varox::LatestImage> img = s.hand(ramp(2000), false);
  EXPECT_FALSE(img->pixels.shared());
  EXPECT_EQ(img->pixels, ramp(2000));
  EXPECT_TRUE(s.files().empty());
  EXPECT_EQ(s.cam.frames_dropped_.value(), 1);
  // The same when the file service is handed the next image first.
  s.to_files_only(ramp(3000));
  s.hand(ramp(4000));
  const std::vector<Written> w = s.files();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].values, ramp(4000));
  EXPECT_EQ(s.cam.frames_dropped_.value(), 2);
}

TEST(SharedFrame, TheLiveViewLessItsBackgroundIsAnImageOfItsOwn) {
  Shared s;
  const std::vector<std::uint16_t> bkg(32, 50);
  s.cam.camera_set_calib_image(8, 4, 2, bkg.data());
  s.cam.bkg_subst_enabled = true;
  const std::shared_ptr<const varox::LatestImage> img = s.hand(ramp(100));
  EXPECT_TRUE(img->background_subtracted);
  EXPECT_FALSE(img->pixels.shared());
  EXPECT_EQ(img->pixels, ramp(50));
  const std::vector<Written> w = s.files();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].values, ramp(100));  // the files keep the camera's pixels
}

TEST(SharedFrame, AFrameLeftToAStoppingOutputThreadIsCountedAndTheThreadRevives) {
  Shared s;
  s.to_files_only(ramp(100));
  s.cam.camera_stop_varox_output_thread();
  EXPECT_FALSE(s.cam.output_thread_running());
  EXPECT_TRUE(s.files().empty());  // settled, not waited for in vain
  EXPECT_EQ(s.cam.frames_dropped_.value(), 1);
  EXPECT_FALSE(s.cam.camera_start_varox_output_thread());
  const std::shared_ptr<const varox::LatestImage> img = s.hand(ramp(2000));
  EXPECT_EQ(img->pixels, ramp(2000));
  ASSERT_EQ(s.files().size(), 1u);
}

// The acquisition ends a run when it stops (the frame counter goes back to 0)
// while the run's last frame may still be with the output thread: until that
// frame has reached its consumers, the run is not over for them (a writer or
// the stream would end the series and begin another for that one frame).
TEST(SharedFrame, ARunStaysOpenForItsConsumersWhileItsLastFrameIsOnItsWay) {
  Shared s;
  s.cam.frame_counter_.set_value(1);
  s.to_files_only(ramp(100));
  const std::uint64_t run = s.cam.current_run();
  s.cam.frame_counter_.set_value(0);  // acquisition off: the run ends
  EXPECT_TRUE(s.cam.run_is_open(run));
  s.hand(ramp(2000), false);  // the output thread gets another image: that frame is lost
  EXPECT_TRUE(eventually([&] { return !s.cam.run_is_open(run); }));
}
