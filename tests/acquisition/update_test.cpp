// The periodic supervisor: thread revival, settings while acquisition is off,
// missing-trigger detection, the shutdown sequence and recovery.
#include <atomic>
#include <string>
#include <vector>

#include "acq_test_util.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using acq_test::ProbeCam;

constexpr const char* kNoTriggers = "update() NO triggers on input !!! ...";

// Running branch, on a camera object whose thread start, readout and settings
// cycle are counted only.
class Supervisor : public quorin_test::QuorinTest {
 protected:
  void SetUp() override {
    QuorinTest::SetUp();
    varox::Server::instance().set_update_period(1000);
    probe_ = std::make_unique<ProbeCam>("SUP");
    sup().fake_thread = true;
    sup().camera_up = true;
    sup().g_sts.online(true);
  }
  void TearDown() override {
    probe_.reset();
    QuorinTest::TearDown();
  }
  ProbeCam& sup() { return *probe_; }

  // An update with acquisition off (ends a missing-trigger run), then
  // acquisition on.
  void begin_run() {
    sup().start_.set_value(0);
    sup().update();
    sup().start_.set_value(1);
  }
  // Updates until the missing-trigger line appears; the number of updates, or
  // -1 after `limit` updates.
  int updates_until_no_trigger(int limit = 200) {
    const std::size_t before = printed_count(kNoTriggers);
    for (int n = 1; n <= limit; ++n) {
      sup().update();
      if (printed_count(kNoTriggers) > before) return n;
    }
    return -1;
  }

  std::unique_ptr<ProbeCam> probe_;
};

TEST_F(Supervisor, AcquisitionOffAppliesSettingsAndKeepsThreadsAlive) {
  sup().start_.set_value(0);
  sup().update();
  sup().update();
  EXPECT_EQ(sup().thread_starts.load(), 2);
  EXPECT_EQ(sup().cycles.load(), 2);
  EXPECT_TRUE(sup().output_thread_running());
  EXPECT_EQ(sup().updates_since_image.load(), 0u);
  EXPECT_TRUE(lines().empty()) << quorin_test::join(lines());
}

TEST_F(Supervisor, ThreadStartFailureIsReportedAndTheUpdateGoesOn) {
  sup().thread_start_result = true;
  sup().start_.set_value(0);
  sup().update();
  EXPECT_TRUE(printed("update() failed to re-start thread ..."));
  EXPECT_EQ(sup().cycles.load(), 1);
}

TEST_F(Supervisor, MissingTriggerLimits) {
  struct Case {
    float exposure;
    int acq_mode;
    int period_ms;
    int max_cnt;
  } cases[] = {
      {0.5f, CAM_AMODE_SINGLE, 1000, 6},
      {0.5f, CAM_AMODE_ACCUM, 1000, 60},
      {0.5f, CAM_AMODE_TABORT, 1000, 6},
      {1.0f, CAM_AMODE_SINGLE, 1000, 6},
      {1.2f, CAM_AMODE_SINGLE, 1000, 2},  // fewer than for 1 s
      {5.0f, CAM_AMODE_SINGLE, 1000, 10},
      {5.0f, CAM_AMODE_ACCUM, 1000, 10},
      {5.0f, CAM_AMODE_SINGLE, 1999, 10},  // 1999 ms count as 1 s
      {1.5f, CAM_AMODE_SINGLE, 1999, 3},
      {9.0f, CAM_AMODE_SINGLE, 3000, 6},
      {0.5f, CAM_AMODE_SINGLE, 500, 6},  // periods under 1 s count as 1 s
      {3.0f, CAM_AMODE_SINGLE, 250, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exposure << " s, mode " << c.acq_mode << ", " << c.period_ms << " ms");
    varox::Server::instance().set_update_period(c.period_ms);
    sup().exposure_.set_value(c.exposure);
    sup().acq_mode_.set_value(c.acq_mode);
    begin_run();
    sup().image_rate_hz_.set_value(3.5f);
    const int cycles = sup().cycles.load();
    EXPECT_EQ(updates_until_no_trigger(), c.max_cnt);
    // The episode applies settings, shows no rate and starts counting again.
    EXPECT_EQ(sup().cycles.load(), cycles + 1);
    EXPECT_EQ(sup().image_rate_hz_.value(), 0.0f);
    EXPECT_EQ(sup().updates_since_image.load(), 0u);
    EXPECT_TRUE(sup().g_sts.online());
  }
}

TEST_F(Supervisor, ImagesResetTheCount) {
  sup().exposure_.set_value(0.1f);
  begin_run();
  for (int i = 0; i < 30; ++i) {
    sup().update();
    if (i % 5 == 4) sup().updates_since_image = 0;  // what the acquisition thread does per image
  }
  EXPECT_EQ(printed_count(kNoTriggers), 0u);
}

TEST_F(Supervisor, HoldOrConsumersNotReadyNeverReportMissingTriggers) {
  sup().exposure_.set_value(0.1f);
  begin_run();
  sup().no_trigger_hold.set_value(1);
  EXPECT_EQ(updates_until_no_trigger(100), -1);
  EXPECT_EQ(sup().updates_since_image.load(), 0u);
  sup().no_trigger_hold.set_value(0);
  sup().set_external_ready(false);
  EXPECT_EQ(updates_until_no_trigger(100), -1);
  sup().set_external_ready(true);
  EXPECT_EQ(updates_until_no_trigger(), 6);
}

TEST_F(Supervisor, ThirdEpisodeInOneRunTakesTheLocationOffline) {
  sup().exposure_.set_value(0.1f);
  begin_run();
  EXPECT_EQ(updates_until_no_trigger(), 6);
  sup().updates_since_image = 0;  // images in between do not end the run
  EXPECT_EQ(updates_until_no_trigger(), 6);
  EXPECT_TRUE(sup().g_sts.online());
  EXPECT_EQ(updates_until_no_trigger(), 6);
  EXPECT_FALSE(sup().g_sts.online());
}

TEST_F(Supervisor, StoppingAcquisitionEndsTheEpisodeCount) {
  sup().exposure_.set_value(0.1f);
  begin_run();
  EXPECT_EQ(updates_until_no_trigger(), 6);
  EXPECT_EQ(updates_until_no_trigger(), 6);
  begin_run();
  EXPECT_EQ(updates_until_no_trigger(), 6);
  EXPECT_EQ(updates_until_no_trigger(), 6);
  EXPECT_TRUE(sup().g_sts.online());
}

TEST_F(Supervisor, ForcedCancellation) {
  sup().exposure_.set_value(0.1f);
  begin_run();
  sup().cancel_.set_value(1);
  sup().update();
  EXPECT_TRUE(printed("update() forced cancelation"));
  EXPECT_EQ(sup().cancel_.value(), 0);
  EXPECT_EQ(sup().start_.value(), 0);
  EXPECT_EQ(sup().stops.load(), 1);
}

TEST_F(Supervisor, CameraDownOnlyHandsOverToRecovery) {
  sup().camera_up = false;
  sup().start_.set_value(1);
  for (int i = 0; i < 5; ++i) sup().update();
  EXPECT_EQ(sup().thread_starts.load(), 0);
  EXPECT_EQ(sup().cycles.load(), 0);
  EXPECT_FALSE(sup().output_thread_running());
  EXPECT_EQ(sup().recovery_attempts(), 0u);  // this location was never meant to be online
}

TEST_F(Supervisor, ShutdownWaitsWhileTheThreadIsInsideAnImage) {
  // A real acquisition thread whose readout blocks until released.
  sup().fake_thread = false;
  static std::atomic<bool> release;  // outlives the test body, as the thread may
  release = false;
  struct Release {
    ~Release() { release = true; }
  } guard;
  sup().on_save = [] {
    while (!release.load()) acq_test::pause_real_ms(0.2);
    return false;
  };
  sup().start_.set_value(1);
  ASSERT_FALSE(sup().camera_start_thread());
  ASSERT_TRUE(acq_test::eventually([&] { return sup().saves.load() == 1; }));

  // Offline while the camera reports idle (between two images) and the
  // thread is still inside its image: not yet.
  sup().g_sts.online(false);
  for (int i = 0; i < 3; ++i) {
    qcamsim::script_status({QCAM_IDLE});
    sup().update();
  }
  EXPECT_EQ(printed_count("update(): Still not in IDLE state"), 3u);
  EXPECT_EQ(sup().start_.value(), 0);
  EXPECT_TRUE(sup().camera_up.load());

  // Released, the thread finishes the image and goes idle; the next update
  // goes on to the temperature.
  release = true;
  ASSERT_TRUE(acq_test::eventually([&] { return sup().frame_counter_.value() == 0; }));
  qcamsim::script_status({QCAM_IDLE});
  sup().update();
  EXPECT_EQ(printed_count("update(): Still not in IDLE state"), 3u);
  EXPECT_EQ(lines_starting("update(): Temperature ").size() + lines_starting("update(): Shutdowning").size(), 1u)
      << quorin_test::join(lines());
  EXPECT_EQ(sup().saves.load(), 1);
}

// Shutdown sequence and recovery on the simulated camera.
class Shutdown : public quorin_test::QuorinTest {
 protected:
  void TearDown() override {
    acq_test::retire(cam());
    QuorinTest::TearDown();
  }
  void bring_up_camera() {
    configure({{"EXPOSURE", "0.01"}, {"ACQ.MODE", "1"}, {"READ.MODE", "4"}});
    bring_up();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
    ASSERT_NE(property("HS0"), nullptr);
    clear_lines();
    clear_sdk_calls();
  }
  // Holds the sensor at `celsius`.
  static void sensor_at(float celsius) {
    qcamsim::set_ambient_temperature(0, celsius);
    qcamsim::set_sensor_temperature(0, celsius);
  }
  void expect_shut_down() {
    EXPECT_FALSE(is_up());
    EXPECT_EQ(sdk_count("ShutDown"), 1);
    EXPECT_EQ(cam().camera_status_text(), "Offline");
    EXPECT_EQ(cam().sdk_ret.load(), DRV_OFF);
    EXPECT_EQ(cam().error_code_.value(), DRV_OFF);
    EXPECT_EQ(property("HS0"), nullptr);
    EXPECT_EQ(property("VS0"), nullptr);
    EXPECT_EQ(property("PREAMGAIN0"), nullptr);
    EXPECT_EQ(qcamsim::cold_shutdowns(), 0);
  }
};

TEST_F(Shutdown, WarmIdleCameraShutsDownAtTheFirstUpdate) {
  bring_up_camera();
  sensor_at(20.0f);
  cam().start_.set_value(1);
  cam().take_offline();
  cam().update();
  EXPECT_TRUE(printed("update(): Shutdowning, temperature 20.000000 is OK ...")) << quorin_test::join(lines());
  EXPECT_EQ(cam().start_.value(), 0);
  expect_shut_down();
  // Down and not wanted online: later updates do nothing with the camera.
  clear_sdk_calls();
  cam().update();
  EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
}

TEST_F(Shutdown, ExactlyTwoDegreesIsTooCold) {
  bring_up_camera();
  sensor_at(2.0f);
  cam().take_offline();
  for (int i = 0; i < 3; ++i) cam().update();
  EXPECT_EQ(printed_count("update(): Temperature 2.000000 is too low to shutdown the camera"), 3u);
  EXPECT_EQ(sdk_count("CoolerOFF"), 3);
  EXPECT_EQ(sdk_count("ShutDown"), 0);
  EXPECT_TRUE(is_up());
  EXPECT_EQ(cam().camera_status_text(), "Shutting down");

  sensor_at(2.01f);
  cam().update();
  EXPECT_TRUE(printed("update(): Shutdowning, temperature 2.010000 is OK ...")) << quorin_test::join(lines());
  expect_shut_down();
}

TEST_F(Shutdown, CoolerThatDoesNotSwitchOffIsReported) {
  bring_up_camera();
  sensor_at(-5.0f);
  cam().take_offline();
  qcamsim::force("CoolerOFF", QCAM_ERROR_ACK, 1);
  cam().update();
  EXPECT_TRUE(printed("update(): Failed to set Cooler OFF"));
  EXPECT_TRUE(is_up());
}

TEST_F(Shutdown, BusyCameraIsForcedAfterTenUpdates) {
  bring_up_camera();
  sensor_at(20.0f);
  qcamsim::set_stuck(0, true);
  ASSERT_FALSE(cam().camera_start_acquisition());
  cam().take_offline();
  for (int i = 0; i < 10; ++i) cam().update();
  EXPECT_EQ(printed_count("update(): Still not in IDLE state"), 10u);
  EXPECT_FALSE(printed("update(): Forcing shutdown"));
  EXPECT_EQ(sdk_count("AbortAcquisition"), 0);
  EXPECT_TRUE(is_up());
  EXPECT_EQ(cam().camera_status_text(), "Shutting down");

  cam().update();
  EXPECT_EQ(printed_count("update(): Still not in IDLE state"), 10u);
  EXPECT_TRUE(printed("update(): Forcing shutdown"));
  EXPECT_GE(sdk_count("AbortAcquisition"), 1);
  const int forcing = line_index("update(): Forcing shutdown");
  EXPECT_GT(line_index("update(): Shutdowning, temperature 20.000000 is OK ...", forcing), forcing);
  expect_shut_down();
}

TEST_F(Shutdown, UnreadableStatusCountsAsNotIdle) {
  bring_up_camera();
  sensor_at(20.0f);
  cam().take_offline();
  qcamsim::force("GetStatus", QCAM_ERROR_ACK, 1);
  cam().update();
  EXPECT_EQ(lines_starting("update(): Failed to get status: Error: ").size(), 1u) << quorin_test::join(lines());
  EXPECT_TRUE(printed("update(): Still not in IDLE state"));
  EXPECT_TRUE(is_up());
  cam().update();
  expect_shut_down();
}

TEST_F(Shutdown, OnlineWhileWaitingReturnsToRunning) {
  bring_up_camera();
  sensor_at(-10.0f);
  cam().take_offline();
  cam().update();
  ASSERT_TRUE(printed("update(): Temperature -10.000000 is too low to shutdown the camera"));
  cam().online();
  EXPECT_TRUE(is_online());
  EXPECT_EQ(cam().camera_status_text(), "Online");
  clear_sdk_calls();
  clear_lines();
  cam().update();  // running again: the thread is started, nothing shuts down
  EXPECT_TRUE(is_up());
  EXPECT_NE(cam().camera_thread_id.load(), pthread_t{});
  EXPECT_TRUE(cam().thread_alive.load());
  EXPECT_EQ(sdk_count("ShutDown"), 0);
  EXPECT_FALSE(printed("update(): Still not in IDLE state"));
  EXPECT_EQ(lines_starting("update(): Temperature").size(), 0u);
  EXPECT_TRUE(acq_test::stop_thread(cam()));
}

TEST_F(Shutdown, CameraThatWentDownIsBroughtUpAgain) {
  varox::Server::instance().set_recovery_interval_ms(1000);
  bring_up_camera();  // init(): the location is meant to be online
  sensor_at(20.0f);
  cam().g_sts.online(false);  // offline, but the location should be online
  cam().update();
  expect_shut_down();
  // Recovery waits one interval after it found the camera down, then brings it up.
  ASSERT_TRUE(acq_test::eventually([&] {
    cam().update();
    return is_up();
  }));
  EXPECT_TRUE(is_online());
  EXPECT_EQ(cam().recovery_attempts(), 1u);
  EXPECT_EQ(cam().camera_status_text(), "Online");
  EXPECT_NE(property("HS0"), nullptr);
}

}  // namespace
