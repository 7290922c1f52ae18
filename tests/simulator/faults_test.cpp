// Faults a site sees: a camera that disappears and comes back, a stuck
// acquisition; and the SDK called from two threads at once.
#include <atomic>
#include <thread>

#include "sim_fixture.h"

using qcamsim::Family;

TEST_F(SimThreadsTest, DisappearingCameraFailsEveryCallUntilItReturns) {
  open();
  ASSERT_EQ(SetTemperature(-40), QCAM_SUCCESS);
  ASSERT_EQ(CoolerON(), QCAM_SUCCESS);
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetTriggerMode(1), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  std::atomic<unsigned> waited{0};
  std::thread waiter([&] { waited = WaitForAcquisition(); });
  varox::clock::sleep_s(1.0);

  qcamsim::disconnect(0, true);
  waiter.join();
  EXPECT_EQ(waited.load(), QCAM_NOCAMERA) << "a waiting call returns";
  int i = 0;
  float f = 0;
  EXPECT_EQ(GetStatus(&i), QCAM_NOCAMERA);
  EXPECT_EQ(GetTemperatureF(&f), QCAM_NOCAMERA);
  EXPECT_EQ(AbortAcquisition(), QCAM_NOCAMERA);
  EXPECT_EQ(SetExposureTime(0.1f), QCAM_NOCAMERA);
  EXPECT_EQ(Initialize(""), QCAM_NOCAMERA);
  // Still listed, still selectable.
  int32_t n = 0, h = 0;
  EXPECT_EQ(GetAvailableCameras(&n), QCAM_SUCCESS);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(GetCameraHandle(0, &h), QCAM_SUCCESS);
  EXPECT_EQ(ShutDown(), QCAM_SUCCESS);

  // Another code for the same fault.
  qcamsim::disconnect(0, true, QCAM_USBERROR);
  EXPECT_EQ(GetStatus(&i), QCAM_USBERROR);

  // Back like after a power cycle: needs Initialize, settings and cooler reset.
  qcamsim::disconnect(0, false);
  EXPECT_EQ(GetStatus(&i), QCAM_NOT_INITIALIZED);
  open();
  EXPECT_EQ(status(), QCAM_IDLE);
  EXPECT_EQ(GetTemperatureF(&f), QCAM_TEMPERATURE_OFF);
  auto img = single_scan();
  EXPECT_EQ(img.size(), 512u * 512u);
}

TEST_F(SimTest, StuckAcquisitionStaysAcquiringUntilAborted) {
  open();
  ASSERT_EQ(SetExposureTime(0.01f), QCAM_SUCCESS);
  qcamsim::set_stuck(0, true);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  varox::clock::sleep_s(30.0);
  EXPECT_EQ(status(), QCAM_ACQUIRING);
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 0u);
  // Clearing the fault does not unstick what is already stuck.
  qcamsim::set_stuck(0, false);
  varox::clock::sleep_s(1.0);
  EXPECT_EQ(status(), QCAM_ACQUIRING);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(status(), QCAM_IDLE);
  single_scan();
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 1u);
}

TEST_F(SimTest, SlowReadoutLengthensTheFrame) {
  open();
  ASSERT_EQ(SetExposureTime(0.01f), QCAM_SUCCESS);
  const auto normal = qcamsim::timings(0);
  qcamsim::set_readout_factor(0, 10.0);
  const auto slow = qcamsim::timings(0);
  EXPECT_NEAR(slow.readout, 10 * normal.readout, 1e-9);
  EXPECT_NEAR(slow.frame_time - normal.frame_time, 9 * normal.readout, 1e-9);
  const std::int64_t start = varox::clock::steady_us();
  single_scan();
  EXPECT_GE((varox::clock::steady_us() - start) * 1e-6, slow.frame_time);
}

// An acquisition thread reading frames and an update thread polling the
// temperature and status, changing gains and the call log being read, all at
// once: results stay consistent (and the thread sanitizer stays quiet).
TEST_F(SimThreadsTest, TwoThreadsUseTheSdkAtOnce) {
  use({{Family::exa, 5}});
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetImage(2, 2, 1, 1024, 1, 1024), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.01f), QCAM_SUCCESS);
  ASSERT_EQ(SetKineticCycleTime(0.05f), QCAM_SUCCESS);
  ASSERT_EQ(SetTemperature(-50), QCAM_SUCCESS);
  ASSERT_EQ(CoolerON(), QCAM_SUCCESS);
  qcamsim::set_call_log_limit(1000);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread acq([&] {
    std::vector<uint16_t> px(512 * 512);
    std::uint32_t last = 0;
    for (int k = 0; k < 200; ++k) {
      if (WaitForAcquisition() != QCAM_SUCCESS) ++bad;
      if (GetMostRecentImage16(px.data(), px.size()) != QCAM_SUCCESS) ++bad;
      auto n = qcamsim::decode_frame_number(px.data(), px.size());
      if (!n || *n < last) ++bad;
      last = n.value_or(last);
    }
    stop = true;
  });
  std::thread upd([&] {
    int k = 0;
    while (!stop) {
      float t = 0;
      unsigned s = GetTemperatureF(&t);
      if (s < QCAM_TEMPERATURE_OFF || s > QCAM_TEMPERATURE_DRIFT) ++bad;
      int st = 0;
      if (GetStatus(&st) != QCAM_SUCCESS || st != QCAM_ACQUIRING) ++bad;
      if (SetEMCCDGain(k++ % 200) != QCAM_SUCCESS) ++bad;
      (void)qcamsim::calls();
      (void)qcamsim::frame_stats(0);
      varox::clock::sleep_ms(5);
    }
  });
  acq.join();
  upd.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  qcamsim::set_call_log_limit(100000);
}
