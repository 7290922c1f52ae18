// Stopping a running acquisition before a setting changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.h"
#include "varox/clock.h"

namespace settings_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how wait_for_abort() alternates status reads and abort attempts on a simulated camera.
// The tests attach a camera family, bring it into a state, force or script SDK answers, then
// compare the recorded calls and the final status. The result is true when an abort was accepted;
// an idle or unreadable status, or used-up retries, gives false.
class WaitForAbortTest : public SettingsTest {};

TEST_F(WaitForAbortTest, IdleCameraReturnsAtOnce) {
  attach(Family::exa_ultra);
  EXPECT_FALSE(cam().wait_for_abort(10));
  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus"));
}

TEST_F(WaitForAbortTest, RunningCameraIsAborted) {
  attach(Family::dune);
  start_running();
  // An arbitrary marker: if the status or abort result were stored in sdk_ret, it would be
  // overwritten.
  cam().sdk_ret = 12345;

  EXPECT_TRUE(cam().wait_for_abort(10));

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "AbortAcquisition"));
  EXPECT_EQ(camera_status_now(), QCAM_IDLE);
  EXPECT_EQ(cam().sdk_ret.load(), 12345);  // neither result is stored
}

// The status read uses up the single retry, so no abort follows it.
TEST_F(WaitForAbortTest, OneRetryOnlyLooksAtTheStatus) {
  attach(Family::dune);
  start_running();

  EXPECT_FALSE(cam().wait_for_abort(1));

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus"));
  EXPECT_EQ(camera_status_now(), QCAM_ACQUIRING);  // still running
}

// Zero and negative counts still read the status once per call, hence two reads for the two calls.
TEST_F(WaitForAbortTest, NoRetriesLeftNeverAborts) {
  attach(Family::dune);
  start_running();
  EXPECT_FALSE(cam().wait_for_abort(0));
  EXPECT_FALSE(cam().wait_for_abort(-3));
  EXPECT_EQ(sdk_count("AbortAcquisition"), 0);
  EXPECT_EQ(sdk_count("GetStatus"), 2);
}

TEST_F(WaitForAbortTest, RefusedAbortIsRetriedASecondApart) {
  attach(Family::kite);
  start_running();
  // The count -1 keeps the refusal in force for all nine attempts; the tenth status read ends the
  // loop without another abort.
  qcamsim::force("AbortAcquisition", QCAM_ERROR_ACK, -1);
  const std::int64_t t0 = varox::clock::steady_us();

  EXPECT_FALSE(cam().wait_for_abort(10));

  const std::int64_t elapsed = varox::clock::steady_us() - t0;
  EXPECT_EQ(sdk_count("GetStatus"), 10);
  EXPECT_EQ(sdk_count("AbortAcquisition"), 9);
  EXPECT_GE(elapsed, 8'000'000);  // a second (of the process clock) after each refused attempt
  EXPECT_EQ(camera_status_now(), QCAM_ACQUIRING);
}

TEST_F(WaitForAbortTest, AbortSucceedingOnALaterAttempt) {
  attach(Family::kite);
  start_running();
  // Two refusals are forced, so the third abort gets through and ends the wait.
  qcamsim::force("AbortAcquisition", QCAM_ERROR_ACK, 2);

  EXPECT_TRUE(cam().wait_for_abort(10));

  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "AbortAcquisition", "GetStatus", "AbortAcquisition", "GetStatus",
                                       "AbortAcquisition"));
  EXPECT_EQ(camera_status_now(), QCAM_IDLE);
}

TEST_F(WaitForAbortTest, UnreadableStatusMeansNothingToAbort) {
  attach(Family::exa);
  start_running();
  qcamsim::force("GetStatus", QCAM_NOT_INITIALIZED);
  EXPECT_FALSE(cam().wait_for_abort(10));
  EXPECT_EQ(sdk_count("AbortAcquisition"), 0);
}

TEST_F(WaitForAbortTest, StatusScriptedAcquiringThenIdle) {
  attach(Family::exa);
  // The camera finishes by itself between two looks; an abort on an idle
  // camera is refused, and the next look ends the wait.
  qcamsim::script_status({QCAM_ACQUIRING, QCAM_IDLE});
  EXPECT_FALSE(cam().wait_for_abort(10));
  EXPECT_THAT(sdk_names(), ElementsAre("GetStatus", "AbortAcquisition", "GetStatus"));
  EXPECT_THAT(lines(), IsEmpty());
}

}  // namespace
}  // namespace settings_test
