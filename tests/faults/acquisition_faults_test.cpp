// Faults while a location acquires: SDK calls that fail, a camera that goes
// away, a region larger than the readout buffer, mode changes while a series
// runs or a mode without images waits. In each case no fake or repeated
// frame is counted, the log stays short, and the location recovers.
#include <string>
#include <vector>

#include "running_location.h"

namespace {

using faults_test::eventually;
using faults_test::RunningLocation;

class AcquisitionFaults : public RunningLocation {
 protected:
  // Real seconds a fault lasts in these tests: 50 update periods.
  static constexpr double kFaultRealS = 0.5;

  // The counters and lines of a fault window.
  struct Window {
    int counter_before = 0, counter_after = 0;
    std::uint64_t seq_before = 0, seq_after = 0;
    qcamsim::FrameStats sim_before, sim_after;
    std::size_t lines = 0;
  };
  template <class Fault>
  Window during(Fault fault, double real_s = kFaultRealS) {
    Window w;
    w.counter_before = cam().frame_counter_.value();
    w.sim_before = qcamsim::frame_stats(0);
    const std::size_t lines_before = lines().size();
    fault();
    w.seq_before = newest_seq();
    acq_test::pause_real_ms(real_s * 1000);
    w.counter_after = cam().frame_counter_.value();
    w.seq_after = newest_seq();
    w.sim_after = qcamsim::frame_stats(0);
    w.lines = lines().size() - lines_before;
    return w;
  }
};

struct ForcedCase {
  const char* name;
  const char* acq_mode;
  const char* function;
  int code;
};

void PrintTo(const ForcedCase& c, std::ostream* os) { *os << c.function << " -> " << c.code; }

class ForcedFailure : public AcquisitionFaults, public testing::WithParamInterface<ForcedCase> {};

TEST_P(ForcedFailure, NoFrameIsCountedTheLogStaysShortAndImagesComeBack) {
  const ForcedCase& c = GetParam();
  run({{"ACQ.MODE", c.acq_mode}});
  if (HasFatalFailure()) return;
  start_acquiring();
  if (HasFatalFailure()) return;

  const Window w = during([&] { qcamsim::force(c.function, c.code, -1); });
  // At most the image being read when the fault began, and the number of
  // the attempt in progress.
  EXPECT_LE(w.counter_after, w.counter_before + 2) << quorin_test::join(lines());
  // Images read before the fault may still be on their way to publication.
  EXPECT_LE(w.sim_after.delivered, w.sim_before.delivered + 1);
  EXPECT_LE(w.seq_after, w.seq_before + 2);
  EXPECT_EQ(w.sim_after.duplicated, w.sim_before.duplicated) << "images delivered twice";
  EXPECT_LE(lines_with("BAD STATUS from camera_save_data()"), 10u) << quorin_test::join(lines());
  EXPECT_LT(w.lines, 400u) << quorin_test::join(lines());
  EXPECT_FLOAT_EQ(cam().image_rate_hz_.value(), 0.0f);
  EXPECT_TRUE(lines_with(std::string(c.function) == "GetStatus" ? "Failed to get camera status" : "Error:") > 0)
      << quorin_test::join(lines());

  // Cleared: the location may be on its way offline and back; in the end it
  // acquires again with acquisition on.
  qcamsim::clear_forced();
  ASSERT_TRUE(eventually([&] { return is_up() && is_online() && cam().start_.value() == 1; }))
      << quorin_test::join(lines());
  EXPECT_TRUE(image_after(newest_seq())) << quorin_test::join(lines());
  EXPECT_TRUE(eventually([&] { return cam().frame_counter_.value() > 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, ForcedFailure,
    testing::Values(ForcedCase{"StatusSingleScan", "1", "GetStatus", QCAM_ERROR_ACK},
                    ForcedCase{"StatusRunTillAbort", "5", "GetStatus", QCAM_ERROR_ACK},
                    ForcedCase{"WaitNoNewData", "5", "WaitForAcquisition", QCAM_NO_NEW_DATA},
                    ForcedCase{"MostRecentImage", "5", "GetMostRecentImage16", QCAM_NO_NEW_DATA},
                    ForcedCase{"AcquiredData", "1", "GetAcquiredData16", QCAM_ERROR_ACK},
                    ForcedCase{"Start", "1", "StartAcquisition", QCAM_ERROR_ACK}),
    [](const testing::TestParamInfo<ForcedCase>& i) { return std::string(i.param.name); });

TEST_F(AcquisitionFaults, AConfiguredRegionLargerThanTheSensorIsLimitedToIt) {
  // As the server applies its configuration file.
  apply_config("[CAM1]\nfct_code = 801\nEXPOSURE = 0.01\nREAD.MODE = 4\nACQ.MODE = 1\nHBIN = 1\nVBIN = 1\n"
               "X.START = 1\nX.END = 65535\nY.START = 1\nY.END = 65535\n");
  run({}, false);
  if (HasFatalFailure()) return;
  start_acquiring();
  if (HasFatalFailure()) return;
  const varox::LatestImage img = cam().latest_image();
  EXPECT_EQ(img.width, 512);
  EXPECT_EQ(img.height, 512);
  EXPECT_EQ(cam().x_end_.value(), 512);
  EXPECT_TRUE(printed("get_size(): X.END 65535 is outside the sensor (512 x 512): 512 asked"));
}

TEST_F(AcquisitionFaults, ARegionLargerThanTheBufferFailsEveryFrameWithoutCountingIt) {
  run();
  if (HasFatalFailure()) return;
  // In force without a request: the readout itself meets it. The update
  // thread stops first: a settings cycle of its own in flight would put the
  // region it had read back in force.
  ASSERT_TRUE(eventually([&] { return lines_with("Camera THREAD started") > 0; }));
  varox::Server::instance().stop();
  for (D_cam_param_int* p : {&cam().x_end_, &cam().y_end_}) {
    p->set_max(65535);
    p->set_value(65535);
    p->reset_new_val();
  }
  // Ten update periods: before missing images take the location offline.
  const Window w = during([&] { cam().start_.set_value(1); }, 0.1);
  EXPECT_EQ(w.seq_after, 0u) << "an image was published";
  EXPECT_EQ(w.sim_after.delivered, w.sim_before.delivered);
  EXPECT_LE(w.counter_after, 1);
  EXPECT_TRUE(printed("save_data(): the image (columns 1..65535, rows 1..65535, binning 1 x 1) has 4294836225 "
                      "pixels, the readout buffer holds 262144"))
      << quorin_test::join(lines());
  EXPECT_LE(lines_with("BAD STATUS from camera_save_data()"), 10u) << quorin_test::join(lines());
}

TEST_F(AcquisitionFaults, ADisconnectedCameraIsGivenUpAndBroughtUpAgainAfterReconnect) {
  run({{"ACQ.MODE", "5"}});
  if (HasFatalFailure()) return;
  start_acquiring();
  if (HasFatalFailure()) return;

  const Window w = during([] { qcamsim::disconnect(0, true); });
  EXPECT_LE(w.counter_after, w.counter_before + 2);
  EXPECT_LE(lines_with("BAD STATUS from camera_save_data()"), 10u) << quorin_test::join(lines());
  EXPECT_LT(w.lines, 400u) << quorin_test::join(lines());
  EXPECT_FALSE(is_up());
  EXPECT_NE(cam().camera_status_text(), "Online");
  EXPECT_GE(lines_with("camera lost"), 1u) << quorin_test::join(lines());

  qcamsim::disconnect(0, false);
  ASSERT_TRUE(eventually([&] { return is_up() && is_online(); })) << quorin_test::join(lines());
  EXPECT_TRUE(qcamsim::is_initialized(0));
  EXPECT_EQ(cam().start_.value(), 1);
  EXPECT_TRUE(image_after(newest_seq())) << quorin_test::join(lines());
}

TEST_F(AcquisitionFaults, AModeWithoutImagesWakesForANewModeRequest) {
  run({{"ACQ.MODE", "3"}});
  if (HasFatalFailure()) return;
  cam().start_.set_value(1);
  ASSERT_TRUE(eventually([&] { return lines_with("Camera THREAD started") > 0; }));
  acq_test::pause_real_ms(50);
  EXPECT_EQ(newest_seq(), 0u);

  request(cam().acq_mode_, 1);
  // 20000 s of sleep would be 200 s here: the request must end it.
  EXPECT_TRUE(image_after(0, 5.0)) << quorin_test::join(lines());
  EXPECT_EQ(cam().acq_mode_.value(), 1);
}

// A request that came before the wait began (here: before acquisition was
// switched on) is not slept over either.
TEST_F(AcquisitionFaults, AModeRequestFromBeforeTheWaitIsApplied) {
  run({{"ACQ.MODE", "3"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return lines_with("Camera THREAD started") > 0; }));
  // Only the acquisition thread applies settings from here on.
  varox::Server::instance().stop();
  request(cam().acq_mode_, 1);
  cam().start_.set_value(1);
  EXPECT_TRUE(image_after(0, 5.0)) << quorin_test::join(lines());
  EXPECT_EQ(cam().acq_mode_.value(), 1);
}

// A request pending when the acquisition thread starts (as after a restart
// of the thread) is new to it, whenever it came.
TEST_F(AcquisitionFaults, AModeRequestPendingWhenTheThreadStartsIsApplied) {
  run({{"ACQ.MODE", "3"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return lines_with("Camera THREAD started") > 0; }));
  varox::Server::instance().stop();
  cam().stop_camera_thread();
  ASSERT_TRUE(eventually([&] { return !cam().thread_alive.load(); }));
  cam().camera_up = false;  // the thread shut the camera down as it ended
  bring_up();
  ASSERT_TRUE(is_up()) << quorin_test::join(lines());
  ASSERT_FALSE(cam().thread_alive.load());
  request(cam().acq_mode_, 1);
  cam().start_.set_value(1);
  ASSERT_FALSE(cam().camera_start_thread());
  EXPECT_TRUE(image_after(0, 5.0)) << quorin_test::join(lines());
  EXPECT_EQ(cam().acq_mode_.value(), 1);
}

TEST_F(AcquisitionFaults, AModeRequestWhileASeriesRunsIsApplied) {
  run({{"ACQ.MODE", "5"}});
  if (HasFatalFailure()) return;
  start_acquiring();
  if (HasFatalFailure()) return;
  const std::size_t before = lines().size();
  request(cam().acq_mode_, 1);
  ASSERT_TRUE(eventually([&] { return cam().acq_mode_.value() == 1 && !EqFctQuorin::pending(cam().acq_mode_); }))
      << quorin_test::join(lines());
  EXPECT_TRUE(image_after(newest_seq()));
  EXPECT_LE(lines_with("Failed to set acquisition mode"), 1u);
  EXPECT_LT(lines().size() - before, 20u) << quorin_test::join(lines());
}

}  // namespace
