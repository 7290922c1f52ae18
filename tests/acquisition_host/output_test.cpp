// Output thread: hand-off, newest image, background subtraction, IMGSENDTIME,
// start, revival and clean stop.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "fake_camera.h"

using fake::eventually;
using fake::FakeCamera;

namespace {

std::vector<std::uint16_t> ramp(int n, std::uint16_t start = 0, std::uint16_t step = 1) {
  std::vector<std::uint16_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(start + i * step);
  return v;
}

// A camera that is up, with a running output thread waiting for an image.
struct Running {
  explicit Running(const std::string& name = "OUTCAM", int w = 8, int h = 4) : cam(name, w, h) {
    cam.online();
    EXPECT_TRUE(cam.camera_up);
    EXPECT_FALSE(cam.camera_start_varox_output_thread());
    EXPECT_TRUE(eventually([&] { return cam.output_is_waiting(); }));
  }
  // Hands an image over once the output thread waits, and waits for its publication.
  varox::LatestImage publish(const std::vector<std::uint16_t>& px, int w, int h, bool spectrum = false) {
    EXPECT_TRUE(eventually([&] { return cam.output_is_waiting(); }));
    const std::uint64_t seq = cam.latest_image_seq();
    EXPECT_TRUE(cam.deliver(px, w, h, spectrum));
    varox::LatestImage img;
    EXPECT_TRUE(cam.wait_for_image_after(seq, 3600 * 1000, &img));
    return img;
  }
  FakeCamera cam;
};

}  // namespace

TEST(Output, NothingIsHandedOverWhileNoOutputThreadWaits) {
  FakeCamera cam;
  cam.online();
  EXPECT_FALSE(cam.deliver(ramp(32), 8, 4));
  EXPECT_EQ(cam.latest_image_seq(), 0u);
  varox::LatestImage img = cam.latest_image();
  EXPECT_EQ(img.seq, 0u);
  EXPECT_TRUE(img.pixels.empty());
  EXPECT_FALSE(cam.wait_for_image_after(0, 50));  // fast clock: 50 ms pass at once
}

TEST(Output, PublishesTheHandedImageWithItsDescription) {
  Running r;
  r.cam.hbin_.set_value(2);
  r.cam.vbin_.set_value(3);
  r.cam.x_start_.set_value(5);
  r.cam.y_start_.set_value(7);
  r.cam.bit_depth = 14;
  const std::vector<std::uint16_t> px = ramp(32, 100, 3);
  varox::LatestImage img = r.publish(px, 8, 4);
  EXPECT_EQ(img.seq, 1u);
  EXPECT_EQ(img.width, 8);
  EXPECT_EQ(img.height, 4);
  EXPECT_FALSE(img.is_spectrum);
  EXPECT_EQ(img.pixels, px);
  EXPECT_EQ(img.frame, static_cast<std::uint32_t>(r.cam.frame_counter_.value()));
  EXPECT_EQ(img.event, r.cam.event_number());
  EXPECT_GT(img.time_us, 0);
  EXPECT_GE(img.publish_us, img.time_us);
  EXPECT_FALSE(img.background_subtracted);
  // Header: geometry from the host, the rest from the camera class's hook.
  EXPECT_EQ(img.header.width, 8);
  EXPECT_EQ(img.header.height, 4);
  EXPECT_EQ(img.header.hbin, 2);
  EXPECT_EQ(img.header.vbin, 3);
  EXPECT_EQ(img.header.x_start, 5);
  EXPECT_EQ(img.header.y_start, 7);
  EXPECT_EQ(img.header.ebitpp, 14);
  EXPECT_EQ(img.header.frame, img.frame);
  EXPECT_EQ(img.header.length, 8 * 4 * 2);
  EXPECT_EQ(img.header.image_flags, 18);
  EXPECT_EQ(r.cam.header_calls.load(), 1);
  // IMGSENDTIME got one sample per publication.
  ASSERT_EQ(r.cam.image_send_time_.count(), 1u);
  EXPECT_GE(r.cam.image_send_time_.samples()[0], 0.0);
  // The reader got a copy: the store is unchanged by it.
  img.pixels[0] = 9;
  EXPECT_EQ(r.cam.latest_image().pixels, px);
}

TEST(Output, NewestImageWinsAndEachPublicationIsNumbered) {
  Running r;
  for (int i = 1; i <= 5; ++i) r.publish(ramp(32, static_cast<std::uint16_t>(i * 1000)), 8, 4);
  varox::LatestImage img = r.cam.latest_image();
  EXPECT_EQ(img.seq, 5u);
  EXPECT_EQ(img.pixels, ramp(32, 5000));
  EXPECT_EQ(img.frame, 5u);
  EXPECT_EQ(r.cam.image_send_time_.count(), 5u);
  EXPECT_EQ(r.cam.latest_image_seq(), 5u);
}

TEST(Output, SpectrumAndSmallerRegionImages) {
  Running r("OUTSPEC", 16, 8);
  varox::LatestImage line = r.publish(ramp(16), 16, 1, true);
  EXPECT_TRUE(line.is_spectrum);
  EXPECT_EQ(line.height, 1);
  EXPECT_EQ(line.pixels.size(), 16u);
  varox::LatestImage roi = r.publish(ramp(6, 40), 3, 2);
  EXPECT_FALSE(roi.is_spectrum);
  EXPECT_EQ(roi.pixels, ramp(6, 40));
}

TEST(Output, BackgroundSubtractedAndClampedAtZeroWhileEnabledAndSizesMatch) {
  Running r;
  std::vector<std::uint16_t> bkg(32, 100);
  bkg[0] = 500;  // above the pixel value: clamped at 0
  r.cam.camera_set_calib_image(8, 4, 2, bkg.data());
  std::vector<std::uint16_t> px(32, 300);

  // Off: the image as read.
  varox::LatestImage off = r.publish(px, 8, 4);
  EXPECT_FALSE(off.background_subtracted);
  EXPECT_EQ(off.pixels, px);

  r.cam.bkg_subst_enabled = true;
  varox::LatestImage on = r.publish(px, 8, 4);
  EXPECT_TRUE(on.background_subtracted);
  EXPECT_EQ(on.pixels[0], 0);
  for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(on.pixels[i], 200) << i;

  // A background of another size is not applied.
  varox::LatestImage other = r.publish(ramp(6, 1000), 3, 2);
  EXPECT_FALSE(other.background_subtracted);
  EXPECT_EQ(other.pixels, ramp(6, 1000));
}

TEST(Output, StartIsIdempotentAndStopNeedsNoHandOff) {
  Running r;
  EXPECT_FALSE(r.cam.camera_start_varox_output_thread());  // already running
  EXPECT_TRUE(r.cam.output_thread_running());
  // The camera never hands anything over: stopping must still return.
  r.cam.stop_services();
  EXPECT_FALSE(r.cam.output_thread_running());
  EXPECT_FALSE(r.cam.output_is_waiting());
  EXPECT_TRUE(r.cam.camera_start_varox_output_thread());  // stopped for good
  // A reader waiting for an image is released by the stop, too.
  EXPECT_FALSE(r.cam.wait_for_image_after(0, 3600 * 1000));
}

TEST(Output, WaitingReaderWakesOnPublication) {
  Running r;
  std::atomic<bool> got{false};
  varox::LatestImage seen;
  std::thread reader([&] { got = r.cam.wait_for_image_after(0, 3600 * 1000, &seen); });
  r.publish(ramp(32, 7), 8, 4);
  reader.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(seen.pixels, ramp(32, 7));
}

TEST(Output, DestroyingARunningCameraDoesNotHang) {
  for (int i = 0; i < 20; ++i) {
    Running r("OUTDTOR");
    if (i % 2) r.publish(ramp(32), 8, 4);
    EXPECT_TRUE(r.cam.output_thread_running());
  }
}

TEST(Output, TcpThreadIsCoveredByTheHttpService) {
  FakeCamera cam;
  EXPECT_FALSE(cam.camera_start_tcp_thread());
}

// Readers share the published image: what a reader holds never changes while
// newer images are published, and a reader holding images only makes the live
// view skip (counted) once every image of the pool is held.
TEST(Output, SharedImagesStayAsReadersHoldThem) {
  Running r;
  r.publish(ramp(32, 100), 8, 4);
  std::shared_ptr<const varox::LatestImage> held = r.cam.newest_image();
  ASSERT_TRUE(held);
  const std::vector<std::uint16_t> seen = held->pixels;
  const std::uint64_t seq = held->seq;
  std::vector<std::shared_ptr<const varox::LatestImage>> hoard{held};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(eventually([&] { return r.cam.output_is_waiting(); }));
    const std::uint64_t before = r.cam.latest_image_seq() + r.cam.live_view_skipped();
    ASSERT_TRUE(r.cam.deliver(ramp(32, static_cast<std::uint16_t>(1000 + i)), 8, 4));
    ASSERT_TRUE(eventually([&] { return r.cam.latest_image_seq() + r.cam.live_view_skipped() > before; }));
    hoard.push_back(r.cam.newest_image());
  }
  EXPECT_EQ(held->pixels, seen);
  EXPECT_EQ(held->seq, seq);
  EXPECT_GT(r.cam.live_view_skipped(), 0u);  // the hoard holds the whole pool
  hoard.clear();
  held.reset();
  const std::uint64_t skipped = r.cam.live_view_skipped();
  varox::LatestImage next = r.publish(ramp(32, 7), 8, 4);
  EXPECT_EQ(next.pixels, ramp(32, 7));
  EXPECT_EQ(r.cam.live_view_skipped(), skipped);
}
