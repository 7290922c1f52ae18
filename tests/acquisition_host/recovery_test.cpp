// Automatic recovery and the recovery thread; a whole-server run under load.
#include <gtest/gtest.h>

#include <thread>

#include "fake_camera.h"
#include "varox/clock.h"
#include "varox/eq_data.h"

using fake::eventually;
using fake::FakeCamera;

namespace {

std::vector<std::int64_t> online_times(FakeCamera& cam) {
  std::lock_guard<std::mutex> lk(cam.times_mx);
  return cam.online_times;
}

// Calls do_auto_recovery() continuously for `clock_ms` of clock time.
void hammer(FakeCamera& cam, std::int64_t clock_ms) {
  const std::int64_t end = varox::clock::steady_us() + clock_ms * 1000;
  while (varox::clock::steady_us() < end) {
    cam.do_auto_recovery();
    varox::clock::sleep_ms(5);
  }
}

}  // namespace

// On the manual clock: this test alone drives the recovery (no thread of its
// own), so time moves only by its sleeps and the spacings are exact.
struct ManualClock {
  ManualClock() { varox::clock::set_manual(true); }
  ~ManualClock() { varox::clock::set_manual(false); }
};

TEST(Recovery, BringUpRetriedAtMostOncePerInterval) {
  ManualClock manual;
  auto& srv = varox::Server::instance();
  srv.set_recovery_interval_ms(10000);
  FakeCamera cam("RECOV");
  cam.fail_bringup = true;
  cam.init();
  cam.online();  // the bring-up at start fails
  ASSERT_FALSE(cam.camera_up);
  const std::size_t initial = online_times(cam).size();
  const std::int64_t t0 = varox::clock::steady_us();
  hammer(cam, 45000);
  const std::int64_t t1 = varox::clock::steady_us();
  std::vector<std::int64_t> times = online_times(cam);
  const std::size_t attempts = times.size() - initial;
  EXPECT_EQ(attempts, cam.recovery_attempts());
  // The first retry one interval after the camera was found down, then one
  // per interval: at most (elapsed / interval) attempts, and at least one.
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(static_cast<std::int64_t>(attempts), (t1 - t0) / (10000 * 1000));
  for (std::size_t i = initial + 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 10000 * 1000);
  ASSERT_GT(times.size(), initial);
  EXPECT_GE(times[initial] - t0, 10000 * 1000);

  // Once the camera comes back, recovery stops.
  cam.fail_bringup = false;
  EXPECT_TRUE(eventually([&] {
    cam.do_auto_recovery();
    return cam.camera_up.load();
  }));
  const std::size_t after_up = online_times(cam).size();
  hammer(cam, 30000);
  EXPECT_EQ(online_times(cam).size(), after_up);
  EXPECT_TRUE(cam.g_sts.online());
}

TEST(Recovery, NothingWhileTheLocationIsTakenOffline) {
  auto& srv = varox::Server::instance();
  srv.set_recovery_interval_ms(1000);
  FakeCamera cam("RECOFF");
  cam.init();
  cam.online();
  ASSERT_TRUE(cam.camera_up);
  cam.take_offline();
  EXPECT_FALSE(cam.g_sts.online());
  cam.go_down();  // the shutdown sequence completed
  const std::size_t n = online_times(cam).size();
  hammer(cam, 10000);
  EXPECT_EQ(online_times(cam).size(), n);
  // Wanted online again: recovery resumes.
  cam.set_online_wanted(true);
  EXPECT_TRUE(eventually([&] {
    cam.do_auto_recovery();
    return cam.camera_up.load();
  }));
  srv.set_recovery_interval_ms(10000);
}

TEST(Recovery, ThreadRetriesUntilTheCameraIsUp) {
  auto& srv = varox::Server::instance();
  srv.set_recovery_interval_ms(2000);
  FakeCamera cam("RECTHR");
  cam.fail_bringup = true;
  cam.init();
  cam.online();
  ASSERT_FALSE(cam.camera_start_recovery_thread());
  EXPECT_FALSE(cam.camera_start_recovery_thread());  // already running
  EXPECT_TRUE(eventually([&] { return cam.recovery_attempts() >= 2; }));
  EXPECT_FALSE(cam.camera_up);
  cam.fail_bringup = false;
  EXPECT_TRUE(eventually([&] { return cam.camera_up.load(); }));
  EXPECT_TRUE(eventually([&] { return !cam.recovery_thread_running(); }));
  std::vector<std::int64_t> times = online_times(cam);
  for (std::size_t i = 2; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1900 * 1000);
  // A thread that ended can be started again (and ends at once: the camera is up).
  EXPECT_FALSE(cam.camera_start_recovery_thread());
  EXPECT_TRUE(eventually([&] { return !cam.recovery_thread_running(); }));
  srv.set_recovery_interval_ms(10000);
}

TEST(Recovery, StopEndsAWaitingRecoveryThread) {
  FakeCamera cam("RECSTOP");
  cam.fail_bringup = true;
  cam.init();
  ASSERT_FALSE(cam.camera_start_recovery_thread());
  EXPECT_TRUE(cam.recovery_thread_running());
  cam.stop_services();  // the thread waits for its interval: the stop cuts it short
  EXPECT_FALSE(cam.recovery_thread_running());
  EXPECT_TRUE(cam.camera_start_recovery_thread());
}

// The threads of a running server share the camera objects: the update
// thread, a camera thread delivering images, client threads reading images
// and writing properties. Run under ThreadSanitizer in CI.
TEST(WholeServer, ThreadsShareTheCameraWithoutRaces) {
  fake::TempDir dir;
  auto& srv = varox::Server::instance();
  srv.set_data_dir(dir.path());
  srv.set_update_period(100);
  FakeCamera cam("STRESS", 16, 8);
  cam.init();
  cam.online();
  ASSERT_TRUE(cam.camera_up);
  ASSERT_FALSE(srv.start());
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread camera([&] {
    std::vector<std::uint16_t> px(16 * 8);
    for (int i = 0; !stop; ++i) {
      for (auto& v : px) v = static_cast<std::uint16_t>(i);
      if (cam.deliver(px, 16, 8)) ++delivered;
      if (i % 10 == 0) cam.camera_write_image_to_file(16, 8, 2, cam.image_buf, nullptr);
      if (i % 7 == 0) cam.camera_write_rois_to_file(nullptr);
      if (i % 25 == 0) cam.camera_set_calib_image(16, 8, 2, cam.image_buf);
      cam.camera_store_calib_image();
      cam.camera_load_calib_image();
      varox::clock::sleep_ms(2);
    }
  });
  std::thread client([&] {
    std::uint64_t seq = 0;
    for (int i = 0; !stop; ++i) {
      varox::LatestImage img;
      if (cam.wait_for_image_after(seq, 50, &img)) {
        seq = img.seq;
        EXPECT_EQ(img.pixels.size(), 16u * 8u);
      }
      cam.bkg_subst_enabled = (i % 2) == 0;
      EqData in, out;
      in.set_string(i % 2 ? "1 1 4 4" : "2 2 16 8");
      cam.find_property("ROIS")->set(nullptr, &in, &out, &cam);
      EqData sts;
      cam.find_property("STS")->get(nullptr, nullptr, &sts, &cam);
      (void)cam.image_send_time_.samples();
    }
  });
  // Delivered images are published by the output thread: the newest may
  // still be on its way when the count is reached.
  EXPECT_TRUE(eventually([&] { return delivered.load() >= 50 && cam.latest_image_seq() >= 50u; }));
  stop = true;
  camera.join();
  client.join();
  srv.stop();
  srv.set_update_period(1000);
  srv.set_data_dir("");
  EXPECT_GE(cam.latest_image_seq(), 50u);
  EXPECT_GE(cam.updates.load(), 1);
}
