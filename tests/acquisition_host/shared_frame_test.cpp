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
  explicit Shared(int w = 8, int h = 4) : width(w), height(h), cam{"SHARECAM", w, h} {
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
    EXPECT_TRUE(files_first ? cam.deliver_to_files_and_output(px, width, height) : cam.deliver(px, width, height));
    std::shared_ptr<const varox::LatestImage> img;
    EXPECT_TRUE(cam.wait_for_newest_after(seq, 3600 * 1000, &img));
    return img;
  }
  // Hands the image to the file service alone, while the output thread waits.
  void to_files_only(const std::vector<std::uint16_t>& px) {
    EXPECT_TRUE(eventually([&] { return cam.output_is_waiting(); }));
    cam.read_out(px, width, height);
    EXPECT_EQ(cam.camera_write_image_to_file(width, height, 2, cam.image_buf, nullptr), 0);
  }
  std::vector<Written> files() {
    EXPECT_TRUE(cam.wait_files_written(3600 * 1000));
    std::lock_guard<std::mutex> lk(written_mx);
    return written;
  }
  // The output buffer the camera class writes the next image into.
  const std::uint16_t* output_buffer() {
    std::lock_guard<std::mutex> lk(cam.output_mutex);
    return cam.output_buf;
  }
  int width, height;
  TempDir dir;
  FakeCamera cam;
};

// Values that differ from image to image, and from pixel to pixel.
std::vector<std::uint16_t> pattern(std::size_t n, int image) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(image * 7919 + i * 31);
  return v;
}

// The server's frame budget for one test.
struct FrameBudget {
  explicit FrameBudget(std::size_t bytes) : before(varox::Server::instance().frame_memory()) {
    varox::Server::instance().set_frame_memory(bytes);
  }
  ~FrameBudget() { varox::Server::instance().set_frame_memory(before); }
  std::size_t before;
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
  EXPECT_EQ(img->pixels, ramp(2000));  // the output buffer lent to the live view, not the frame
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

// The output thread lends the output buffer to the frame and the live view
// and the camera class writes the next image into a spare: a frame held by
// its consumers (a slow writer, a reader of the live view) keeps its own
// image while the next ones are read out, and every frame written is the
// image it was handed as.
TEST(SharedFrame, EachFrameKeepsItsImageWhileHeldAndTheNextAreReadOut) {
  Shared s(64, 32);
  s.cam.set_writer_slowdown_us(2000);  // the writer holds a queue of frames
  const std::size_t n = 64 * 32;
  constexpr int frames = 120;
  std::vector<std::pair<int, std::shared_ptr<const varox::LatestImage>>> held;
  for (int i = 0; i < frames; ++i) {
    std::shared_ptr<const varox::LatestImage> img = s.hand(pattern(n, i));
    ASSERT_TRUE(img);
    ASSERT_EQ(img->pixels, pattern(n, i)) << "image " << i;
    if (i % 10 == 0) held.emplace_back(i, img);
  }
  const std::uint16_t* next = s.output_buffer();
  for (const auto& [i, img] : held) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(img->pixels.shared());  // the buffer lent, not a copy
    EXPECT_NE(img->pixels.data(), next);
    EXPECT_EQ(img->pixels, pattern(n, i));
  }
  for (std::size_t a = 1; a < held.size(); ++a)
    EXPECT_NE(held[a - 1].second->pixels.data(), held[a].second->pixels.data());
  const std::vector<Written> w = s.files();
  ASSERT_EQ(w.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) EXPECT_EQ(w[i].values, pattern(n, i)) << "frame " << i;
  EXPECT_EQ(s.cam.frames_dropped_.value(), 0);
}

// Spares count against the frame budget: readers that hold more images than
// it has room for get copies instead, each its own image, and the spares stay
// within the budget all along.
TEST(SharedFrame, TheFrameBudgetBoundsTheSpareBuffers) {
  const std::size_t budget = std::size_t{1} << 20;  // room for 9 buffers of 128 KiB with the pool's eighth
  FrameBudget b(budget);
  Shared s(256, 256);
  s.cam.save_files_.set_value(0);  // the live view alone: its images hold the buffers
  const std::size_t n = 256 * 256;
  std::vector<std::shared_ptr<const varox::LatestImage>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(s.hand(pattern(n, i), false));
    ASSERT_TRUE(held.back());
    EXPECT_LE(s.cam.output_spare_bytes(), budget + budget / 8) << "image " << i;
  }
  int copies = 0;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(held[i]->pixels, pattern(n, i)) << "image " << i;
    copies += held[i]->pixels.shared() ? 0 : 1;
  }
  EXPECT_TRUE(held[0]->pixels.shared());
  EXPECT_GE(copies, 12 - 9);  // at most 9 buffers lent or spare
  held.clear();               // they come back: lent again
  std::shared_ptr<const varox::LatestImage> last;
  for (int i = 0; i < 3; ++i) last = s.hand(pattern(n, 100 + i), false);
  EXPECT_TRUE(last->pixels.shared());
  EXPECT_EQ(last->pixels, pattern(n, 102));
  EXPECT_LE(s.cam.output_spare_bytes(), budget + budget / 8);
}

// Buffers that grow (a larger image) replace the old ones: a spare or a lent
// buffer of the old size is let go, never swapped in for the camera class to
// write a larger image into.
TEST(SharedFrame, AfterTheBuffersGrowNoBufferOfTheOldSizeComesBack) {
  Shared s(64, 32);
  s.cam.save_files_.set_value(0);
  std::shared_ptr<const varox::LatestImage> small = s.hand(pattern(64 * 32, 1), false);
  ASSERT_TRUE(small->pixels.shared());
  ASSERT_FALSE(s.cam.camera_create_all_buffers(128, 64, 2));
  s.width = 128;
  s.height = 64;
  const std::size_t n = 128 * 64;
  for (int i = 0; i < 10; ++i) {
    if (i == 3) {
      EXPECT_EQ(small->pixels, pattern(64 * 32, 1));
      small.reset();  // the old-size buffer goes back now
    }
    std::shared_ptr<const varox::LatestImage> img = s.hand(pattern(n, i), false);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixels, pattern(n, i)) << "image " << i;
  }
  EXPECT_EQ(s.cam.output_spare_bytes() % (n * 2), 0u) << s.cam.output_spare_bytes();
  EXPECT_GT(s.cam.output_spare_bytes(), 0u);
}
