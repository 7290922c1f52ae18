// The camera's count of the frames it acquired: GetNumberFramesAcquired.
#include <gtest/gtest.h>

#include <vector>

#include "sim_fixture.h"

namespace {

int32_t acquired() {
  int32_t n = -1;
  EXPECT_EQ(GetNumberFramesAcquired(&n), QCAM_SUCCESS);
  return n;
}

TEST_F(SimTest, FramesAcquiredCountsEveryFrameOfTheSeriesReadOrNot) {
  EXPECT_EQ(GetNumberFramesAcquired(nullptr), QCAM_NOT_INITIALIZED);
  open();
  EXPECT_EQ(acquired(), 0) << "no acquisition since the camera was initialised";
  EXPECT_EQ(GetNumberFramesAcquired(nullptr), QCAM_P1INVALID);

  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.1f), QCAM_SUCCESS);
  ASSERT_EQ(SetKineticCycleTime(0.2f), QCAM_SUCCESS);
  ASSERT_EQ(SetImage(8, 8, 1, 512, 1, 512), QCAM_SUCCESS);
  const auto t = qcamsim::timings(0);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(acquired(), 0) << "the first frame is not complete yet";

  // Nobody reads: the count grows with the frames produced.
  const auto before = qcamsim::frame_stats(0).produced;
  varox::clock::sleep_s(t.frame_time + 9.5 * t.frame_period);
  EXPECT_EQ(acquired(), 10);
  EXPECT_EQ(qcamsim::frame_stats(0).produced - before, 10u);

  // Reading takes nothing from the count.
  std::vector<uint16_t> px(64 * 64);
  ASSERT_EQ(WaitForAcquisition(), QCAM_SUCCESS);
  ASSERT_EQ(GetMostRecentImage16(px.data(), px.size()), QCAM_SUCCESS);
  ASSERT_EQ(GetMostRecentImage16(px.data(), px.size()), QCAM_SUCCESS);
  EXPECT_EQ(acquired(), 10);
  EXPECT_EQ(qcamsim::decode_frame_number(px.data(), px.size()), qcamsim::frame_stats(0).last_number);

  // After the abort the count of the ended series stays, however long the
  // camera is idle.
  varox::clock::sleep_s(2 * t.frame_period);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(acquired(), 12);
  varox::clock::sleep_s(10.0);
  EXPECT_EQ(acquired(), 12);

  // A new series counts from 0 again, though the frame numbers go on.
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(acquired(), 0);
  varox::clock::sleep_s(t.frame_time + 2.5 * t.frame_period);
  EXPECT_EQ(acquired(), 3);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);

  // A single scan is a series of one frame.
  ASSERT_EQ(SetAcquisitionMode(1), QCAM_SUCCESS);
  single_scan();
  EXPECT_EQ(acquired(), 1);

  // Initialising the camera again forgets the last acquisition.
  ASSERT_EQ(Initialize("/opt/camera/etc"), QCAM_SUCCESS);
  EXPECT_EQ(acquired(), 0);
}

TEST_F(SimTest, FramesAcquiredFollowsTriggersAndForcedResults) {
  open();
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetTriggerMode(1), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.01f), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  varox::clock::sleep_s(5.0);
  EXPECT_EQ(acquired(), 0) << "no trigger, no frame";
  for (int i = 1; i <= 3; ++i) {
    qcamsim::fire_trigger();
    varox::clock::sleep_s(1.0);
    EXPECT_EQ(acquired(), i);
  }

  // A forced failure writes nothing.
  qcamsim::force("GetNumberFramesAcquired", QCAM_NOT_SUPPORTED, 1);
  int32_t n = -7;
  EXPECT_EQ(GetNumberFramesAcquired(&n), QCAM_NOT_SUPPORTED);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(acquired(), 3);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
}

}  // namespace
