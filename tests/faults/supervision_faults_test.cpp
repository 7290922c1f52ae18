// Faults the supervisor meets: long gaps between images (a stuck
// acquisition, a slow readout) and temperature reads that fail while the
// sensor is cold.
#include <string>

#include "running_location.h"
#include "writeback.h"

namespace {

using faults_test::eventually;
using faults_test::RunningLocation;

class SupervisionFaults : public RunningLocation {};

TEST_F(SupervisionFaults, AfterGapsTakeTheLocationOfflineAcquisitionGoesOnOnceTheCameraIsBack) {
  run();
  if (HasFatalFailure()) return;
  start_acquiring();
  if (HasFatalFailure()) return;
  qcamsim::set_stuck(0, true);
  ASSERT_TRUE(eventually([&] { return !is_up(); })) << quorin_test::join(lines());
  EXPECT_GE(lines_with("update() NO triggers on input !!! ..."), 3u);
  // A stop now writes the run back as on: it resumes once the camera is back.
  EXPECT_TRUE(cam().acquisition_wanted());
  EXPECT_EQ(camserver::file_values(cam())["START"], "1");
  qcamsim::set_stuck(0, false);
  ASSERT_TRUE(eventually([&] { return is_up() && is_online() && cam().start_.value() == 1; }))
      << quorin_test::join(lines());
  EXPECT_TRUE(image_after(newest_seq())) << quorin_test::join(lines());
}

TEST_F(SupervisionFaults, ImagesBetweenGapsEndTheRunOfGaps) {
  // A slower clock: the test must end each stuck spell between the second
  // gap and the third, which come 6 update periods (here 0.3 s real) apart.
  varox::clock::set_scale(20.0);
  run();
  if (HasFatalFailure()) return;
  start_acquiring();
  if (HasFatalFailure()) return;
  // Two gaps, images, two gaps: never three in a row.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = lines_with("update() NO triggers on input !!! ...");
    qcamsim::set_stuck(0, true);
    ASSERT_TRUE(eventually([&] { return lines_with("update() NO triggers on input !!! ...") >= before + 2; }));
    // The camera gets going again: the stuck acquisition ends.
    qcamsim::set_stuck(0, false);
    AbortAcquisition();
    ASSERT_TRUE(image_after(newest_seq())) << quorin_test::join(lines());
    ASSERT_TRUE(image_after(newest_seq()));
  }
  EXPECT_TRUE(is_online()) << quorin_test::join(lines());
  EXPECT_TRUE(is_up());
}

TEST_F(SupervisionFaults, AReadoutLongerThanSixUpdatePeriodsIsNoGap) {
  // Each image takes about 8 update periods to read out. A slower clock (an
  // update period 50 ms of real time): at 10 ms, a loaded sanitizer build
  // left the camera's thread without a core for the 16 periods allowed.
  varox::clock::set_scale(20.0);
  qcamsim::set_readout_factor(0, 8.0 / qcamsim::timings(0).readout);
  run();
  if (HasFatalFailure()) return;
  ASSERT_GT(qcamsim::timings(0).readout, 6.0);
  start_acquiring();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(image_after(newest_seq())) << quorin_test::join(lines());
  // Counting the readout as a gap would print two lines an image and take
  // the location offline; one stray line is a thread descheduled for a few
  // fast-clock periods on a loaded (or sanitizer) build.
  EXPECT_LE(lines_with("update() NO triggers on input !!! ..."), 1u) << quorin_test::join(lines());
  EXPECT_TRUE(is_online());
}

// A temperature read that fails with this code while the camera still
// answers everything else. "Not initialised" from a camera that has just
// told its status is no lost camera either.
class FailingTemperatureReads : public RunningLocation, public testing::WithParamInterface<int> {};

TEST_P(FailingTemperatureReads, NeverShutACameraDownCold) {
  run({{"COOLER.ON", "1"}, {"TEMP.SET", "-20"}});
  if (HasFatalFailure()) return;
  start_acquiring();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return cam().temp_get_.value() > 2.0f; }));  // read while still warm
  qcamsim::force("GetTemperatureF", GetParam(), -1);
  qcamsim::set_ambient_temperature(0, -30.0f);  // the sensor stays cold once the cooler is off
  qcamsim::set_sensor_temperature(0, -22.7f);
  cam().take_offline();
  acq_test::pause_real_ms(500);  // 50 update periods of a shutdown sequence
  EXPECT_EQ(qcamsim::cold_shutdowns(), 0);
  EXPECT_TRUE(is_up()) << quorin_test::join(lines());
  EXPECT_EQ(sdk_count("ShutDown"), 0);
  EXPECT_GE(lines_with("Temperature unknown: the camera is not shut down while it may be cold"), 1u)
      << quorin_test::join(lines());
  EXPECT_LE(lines_with("update(): Failed to get temparature"), 2u);

  // Readings again, and the sensor warms up: the shutdown completes.
  qcamsim::clear_forced();
  qcamsim::set_ambient_temperature(0, 20.0f);
  qcamsim::set_sensor_temperature(0, 10.0f);
  ASSERT_TRUE(eventually([&] { return !is_up(); })) << quorin_test::join(lines());
  EXPECT_EQ(qcamsim::cold_shutdowns(), 0);
  EXPECT_EQ(lines_with("update(): Shutdowning anyway ..."), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sdk, FailingTemperatureReads, testing::Values(QCAM_ERROR_ACK, QCAM_NOT_INITIALIZED),
                         [](const testing::TestParamInfo<int>& i) {
                           return i.param == QCAM_ERROR_ACK ? std::string("AckError") : std::string("NotInitialised");
                         });

// A camera that has lost its initialisation (it answers "not initialised" to
// every call) is shut down without a reading: nothing cools it any more.
TEST_F(SupervisionFaults, ACameraThatLostItsInitialisationIsShutDownWithoutAReading) {
  run({{"COOLER.ON", "1"}, {"TEMP.SET", "-20"}});
  if (HasFatalFailure()) return;
  qcamsim::set_sensor_temperature(0, -15.0f);
  qcamsim::disconnect(0, true, QCAM_NOT_INITIALIZED);
  cam().take_offline();
  // Ten updates waiting for an idle status that never comes, then the read.
  ASSERT_TRUE(eventually([&] { return !is_up(); })) << quorin_test::join(lines());
  EXPECT_EQ(lines_with("update(): Forcing shutdown"), 1u) << quorin_test::join(lines());
  EXPECT_EQ(lines_with("update(): Shutdowning anyway ..."), 1u) << quorin_test::join(lines());
  EXPECT_EQ(cam().camera_status_text(), "Offline");
}

}  // namespace
