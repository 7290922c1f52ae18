// Exposure, readout and cycle times; single scans, accumulation, run till
// abort with its frame rate and skip counting; waiting and triggers.
#include <atomic>
#include <cmath>
#include <thread>

#include "sim_fixture.h"

using qcamsim::Family;

namespace {

// Microseconds on the clock that sleep_s uses, so differences times 1e-6 can be set against the
// seconds in timings().
std::int64_t clock_us() { return varox::clock::steady_us(); }

}  // namespace

TEST_F(SimTest, ExposureIsRoundedToTheCameraClockAndTimingsReportIt) {
  use({{Family::kite, 1}});  // 100 us exposure clock
  // 12340 us is not a multiple of the 100 us step; 123 steps give the 0.0123 s expected below.
  ASSERT_EQ(SetExposureTime(0.01234f), QCAM_SUCCESS);
  float e = 0, a = 0, k = 0;
  ASSERT_EQ(GetAcquisitionTimings(&e, &a, &k), QCAM_SUCCESS);
  EXPECT_NEAR(e, 0.0123, 1e-7);
  const auto t = qcamsim::timings(0);
  EXPECT_GT(t.readout, 0.0);
  // No accumulation cycle has been requested yet, so the camera reports the shortest one possible.
  EXPECT_NEAR(a, t.exposure + t.readout, 1e-6) << "accumulation cycle >= exposure + readout";
  // A requested cycle longer than needed is kept.
  ASSERT_EQ(SetAccumulationCycleTime(5.0f), QCAM_SUCCESS);
  ASSERT_EQ(GetAcquisitionTimings(&e, &a, &k), QCAM_SUCCESS);
  EXPECT_FLOAT_EQ(a, 5.0f);
  // Zero exposure uses the shortest the camera can do.
  ASSERT_EQ(SetExposureTime(0.0f), QCAM_SUCCESS);
  ASSERT_EQ(GetAcquisitionTimings(&e, &a, &k), QCAM_SUCCESS);
  // The shortest exposure is one step of the exposure clock, 100 us.
  EXPECT_NEAR(e, 100e-6, 1e-9);
}

TEST_F(SimTest, ReadoutTimeFollowsSpeedsBinningRegionAndMode) {
  use({{Family::dune, 1}});  // 1024 x 256
  // Asks for the timings afresh at each call, so every value reflects the settings made just
  // before it.
  auto readout = [] { return qcamsim::timings(0).readout; };
  const double full = readout();
  ASSERT_EQ(SetImage(2, 2, 1, 1024, 1, 256), QCAM_SUCCESS);
  const double binned = readout();
  ASSERT_EQ(SetImage(1, 1, 1, 256, 1, 64), QCAM_SUCCESS);
  const double region = readout();
  // The full region and no binning come back first, so that the next value differs from the full
  // readout by the read mode alone.
  ASSERT_EQ(SetImage(1, 1, 1, 1024, 1, 256), QCAM_SUCCESS);
  ASSERT_EQ(SetReadMode(0), QCAM_SUCCESS);
  const double fvb = readout();
  EXPECT_LT(binned, full);
  EXPECT_LT(region, full);
  EXPECT_LT(fvb, binned);
  // Slower pixel clock and slower row shifts take longer.
  ASSERT_EQ(SetReadMode(4), QCAM_SUCCESS);
  ASSERT_EQ(SetHSSpeed(0, 2), QCAM_SUCCESS);  // 0.05 MHz
  // Pixels take 60 times as long at 0.05 MHz as at 3 MHz, but row shifts and overheads do not
  // scale with them; a factor of 10 leaves room for that.
  EXPECT_GT(readout(), 10 * full);
  ASSERT_EQ(SetHSSpeed(0, 0), QCAM_SUCCESS);
  ASSERT_EQ(SetVSSpeed(2), QCAM_SUCCESS);
  EXPECT_GT(readout(), full);
  ASSERT_EQ(SetVSSpeed(0), QCAM_SUCCESS);
  // Full image at 3 MHz: 256 rows shifted at 8.25 us, 1024 pixels per row.
  const auto& m = qcamsim::model(0);
  // The shifts come to 2112 us and the pixels to about 87381 us, so some 89.5 ms before the
  // overheads. This holds only because both speeds were set back to index 0 above.
  const double expect_us = 256 * 8.25 + 256 * (1024 / 3.0 + m.row_overhead_us) + m.readout_overhead_us;
  EXPECT_NEAR(readout(), expect_us * 1e-6, 1e-9);
  qcamsim::set_readout_factor(0, 3.0);
  // The factor multiplies the whole readout, overheads included.
  EXPECT_NEAR(readout(), 3 * expect_us * 1e-6, 1e-9);
}

TEST_F(SimTest, SingleScanAcquiresForExposurePlusReadout) {
  open();
  ASSERT_EQ(SetExposureTime(50.0f), QCAM_SUCCESS);
  const auto t = qcamsim::timings(0);
  const std::int64_t start = clock_us();
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(status(), QCAM_ACQUIRING);
  std::vector<uint16_t> px(512 * 512);
  // While the exposure runs the two calls refuse differently: this one reports the running
  // acquisition, the next one that no image has come yet.
  EXPECT_EQ(GetAcquiredData16(px.data(), 512 * 512), QCAM_ACQUIRING);
  EXPECT_EQ(GetMostRecentImage16(px.data(), 512 * 512), QCAM_NO_NEW_DATA);
  ASSERT_TRUE(wait_idle(600));
  const double took = (clock_us() - start) * 1e-6;
  // Only a lower bound can be asserted, since wait_idle may notice the end somewhat late.
  EXPECT_GE(took, t.exposure + t.readout);
  EXPECT_EQ(GetAcquiredData16(px.data(), 512 * 512), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 1u);
  // Still idle with the data until the next start.
  EXPECT_EQ(status(), QCAM_IDLE);
  // Reading does not use up the image: the same data can be fetched a second time.
  EXPECT_EQ(GetAcquiredData16(px.data(), 512 * 512), QCAM_SUCCESS);
}

TEST_F(SimTest, AccumulationTakesNCycles) {
  open();
  ASSERT_EQ(SetAcquisitionMode(2), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.5f), QCAM_SUCCESS);
  ASSERT_EQ(SetNumberAccumulations(4), QCAM_SUCCESS);
  ASSERT_EQ(SetAccumulationCycleTime(1.0f), QCAM_SUCCESS);
  const auto t = qcamsim::timings(0);
  // The first three accumulations take a full 1 s cycle each, while the last needs only its
  // exposure and readout: 3 + 0.5 s plus the readout.
  EXPECT_NEAR(t.frame_time, 3 * 1.0 + t.exposure + t.readout, 1e-9);
  float e, a, k;
  ASSERT_EQ(GetAcquisitionTimings(&e, &a, &k), QCAM_SUCCESS);
  // The reported kinetic cycle counts all four cycles in full, hence 4 s and not the shorter
  // frame_time.
  EXPECT_NEAR(k, 4.0, 1e-6);
  const std::int64_t start = clock_us();
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  ASSERT_TRUE(wait_idle(60));
  EXPECT_GE((clock_us() - start) * 1e-6, t.frame_time);
  // The four accumulations add up to a single frame.
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 1u);
}

TEST_F(SimTest, RunTillAbortProducesFramesAtTheFramePeriod) {
  open();
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.1f), QCAM_SUCCESS);
  ASSERT_EQ(SetKineticCycleTime(0.2f), QCAM_SUCCESS);
  const auto t = qcamsim::timings(0);
  EXPECT_NEAR(t.frame_period, 0.2, 1e-6);
  float e, a, k;
  ASSERT_EQ(GetAcquisitionTimings(&e, &a, &k), QCAM_SUCCESS);
  EXPECT_NEAR(k, 0.2, 1e-6);

  // The start lies somewhere between before and after, and the count is read somewhere between lo
  // and hi. The shortest possible run, lo - after, bounds the count from below and the longest, hi
  // - before, from above, so delays between the calls cannot fail the test.
  const std::int64_t before = clock_us();
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  const std::int64_t after = clock_us();
  varox::clock::sleep_s(10.0);  // nobody reads: frames are produced anyway
  const std::int64_t lo = clock_us();
  const auto produced = qcamsim::frame_stats(0).produced;
  const std::int64_t hi = clock_us();
  // The first frame is complete after frame_time and one more follows per frame_period. With a
  // frame_time of 0.12 s, 10 s give floor(9.88 / 0.2) + 1 = 50 frames; before the first is
  // complete the result is 0.
  auto frames_at = [&](std::int64_t since_start_us) {
    const double s = since_start_us * 1e-6 - t.frame_time;
    return s < 0 ? 0.0 : std::floor(s / t.frame_period) + 1;
  };
  EXPECT_GE(static_cast<double>(produced), frames_at(lo - after));
  EXPECT_LE(static_cast<double>(produced), frames_at(hi - before));
  // A plain figure that does not depend on the formula above: 10 s at 0.2 s make about 50 frames.
  EXPECT_GE(produced, 40u);
  EXPECT_EQ(status(), QCAM_ACQUIRING);

  // A slow reader gets the newest frame; what it missed is counted.
  std::vector<uint16_t> px(512 * 512);
  ASSERT_EQ(WaitForAcquisition(), QCAM_SUCCESS);
  ASSERT_EQ(GetMostRecentImage16(px.data(), px.size()), QCAM_SUCCESS);
  auto n1 = qcamsim::decode_frame_number(px.data(), px.size());
  ASSERT_TRUE(n1.has_value());
  auto st = qcamsim::frame_stats(0);
  // The camera keeps running between the read and the statistics, so the last number may already
  // be higher than the one read.
  EXPECT_LE(*n1, st.last_number);
  EXPECT_GE(*n1, produced);
  EXPECT_EQ(st.skipped, *n1 - 1) << "frames 1 .. n-1 were never read";
  varox::clock::sleep_s(2.0);
  ASSERT_EQ(GetMostRecentImage16(px.data(), px.size()), QCAM_SUCCESS);
  auto n2 = qcamsim::decode_frame_number(px.data(), px.size());
  ASSERT_TRUE(n2.has_value());
  // Two seconds make about ten frames; asking for five leaves a margin.
  EXPECT_GE(*n2, *n1 + 5);
  // If n1 is 50 and n2 is 60, 49 frames were missed before the first read and 9 between the reads,
  // 58 in all.
  EXPECT_EQ(qcamsim::frame_stats(0).skipped, *n2 - 2) << "all but n1 and n2";
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(status(), QCAM_IDLE);
}

TEST_F(SimTest, ReaderThatKeepsUpSeesEveryFrameOnce) {
  // On the manual clock no frame is due while the reader reads.
  open();
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.05f), QCAM_SUCCESS);
  ASSERT_EQ(SetKineticCycleTime(5.0f), QCAM_SUCCESS);
  ASSERT_EQ(SetImage(4, 4, 1, 512, 1, 512), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  std::vector<uint16_t> px(128 * 128);
  std::uint32_t last = 0;
  std::uint64_t gaps = 0;
  for (int k = 0; k < 10; ++k) {
    ASSERT_EQ(WaitForAcquisition(), QCAM_SUCCESS);
    ASSERT_EQ(GetMostRecentImage16(px.data(), px.size()), QCAM_SUCCESS);
    auto n = qcamsim::decode_frame_number(px.data(), px.size());
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, last) << "frame " << k << " delivered twice";
    // Since last starts at 0, a first frame with a number above 1 also counts as a gap.
    gaps += *n - last - 1;
    last = *n;
  }
  EXPECT_EQ(gaps, 0u);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  auto st = qcamsim::frame_stats(0);
  EXPECT_EQ(st.skipped, gaps);
  EXPECT_EQ(st.duplicated, 0u);
  EXPECT_EQ(st.delivered, 10u);
  // Reading again without a new frame is counted as a duplicate.
  ASSERT_EQ(GetMostRecentImage16(px.data(), px.size()), QCAM_SUCCESS);
  // The read just before may still have picked up a frame completed after the loop's last read, so
  // the count is taken only now. With the acquisition aborted, the next read is certain to be a
  // repeat.
  const auto dups = qcamsim::frame_stats(0).duplicated;
  ASSERT_EQ(GetMostRecentImage16(px.data(), px.size()), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::frame_stats(0).duplicated, dups + 1);
  // The next acquisition goes on with the numbering.
  ASSERT_EQ(SetAcquisitionMode(1), QCAM_SUCCESS);
  auto img = single_scan();
  EXPECT_EQ(qcamsim::decode_frame_number(img.data(), img.size()),
            qcamsim::frame_stats(0).last_number);
  EXPECT_GT(qcamsim::frame_stats(0).last_number, last);
}

TEST_F(SimThreadsTest, WaitForAcquisitionBlocksUntilCancelled) {
  open();
  EXPECT_EQ(WaitForAcquisition(), QCAM_NO_NEW_DATA) << "nothing running, nothing to wait for";
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetTriggerMode(1), QCAM_SUCCESS);  // no trigger comes
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  std::atomic<unsigned> result{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    // The result is stored before the flag, so whoever sees returned set also sees the final
    // result.
    result = WaitForAcquisition();
    returned = true;
  });
  varox::clock::sleep_s(5.0);
  EXPECT_FALSE(returned.load());
  // A cancel ends the wait in progress, not a later one: on a busy machine
  // the waiter may not have begun its call yet, and the next cancel ends it.
  for (int i = 0; i < 30000 && !returned.load(); ++i) {
    EXPECT_EQ(CancelWait(), QCAM_SUCCESS);
    varox::clock::sleep_s(1.0);
  }
  const bool cancelled = returned.load();
  // Without the abort a waiter that no cancel reached would block join for good. The assertion
  // comes after the join because leaving the test with a joinable thread would terminate the
  // program.
  if (!cancelled) AbortAcquisition();  // the thread must end before the test does
  waiter.join();
  ASSERT_TRUE(cancelled) << "no cancel ended the wait";
  EXPECT_EQ(result.load(), QCAM_NO_NEW_DATA);

  // Aborting from another thread also ends a wait.
  std::thread waiter2([&] { result = WaitForAcquisition(); });
  // No retry is needed here: if the waiter calls only after the abort, it finds nothing running
  // and returns the same code, as checked at the top of this test.
  varox::clock::sleep_s(1.0);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  waiter2.join();
  EXPECT_EQ(result.load(), QCAM_NO_NEW_DATA);
}

TEST_F(SimTest, ExternalTriggerStartsEachFrame) {
  open();
  ASSERT_EQ(SetTriggerMode(1), QCAM_SUCCESS);
  // Long enough that the second trigger below falls within the first exposure.
  ASSERT_EQ(SetExposureTime(20.0f), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  varox::clock::sleep_s(5.0);
  EXPECT_EQ(status(), QCAM_ACQUIRING) << "waiting for a trigger";
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 0u);
  qcamsim::fire_trigger();
  qcamsim::fire_trigger();  // the camera is busy with the first one
  // A trigger that comes while the camera is busy is counted and dropped, not queued, so just one
  // frame follows.
  EXPECT_EQ(qcamsim::frame_stats(0).missed_triggers, 1u);
  ASSERT_TRUE(wait_idle(300));
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 1u);

  // Run till abort with software triggers: one frame per trigger.
  ASSERT_EQ(SetExposureTime(0.1f), QCAM_SUCCESS);
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetTriggerMode(10), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  for (int k = 0; k < 3; ++k) {
    if (k == 2)
      ASSERT_EQ(qcamsim_fire_trigger(-1), 0);  // the C entry point for tools
    else
      qcamsim::fire_trigger(0);
    // Each frame is awaited before the next trigger, which would otherwise reach a busy camera and
    // be missed.
    ASSERT_EQ(WaitForAcquisition(), QCAM_SUCCESS);
  }
  EXPECT_EQ(qcamsim_fire_trigger(5), -1);
  varox::clock::sleep_s(5.0);
  // One frame from the single scan and three from this run: the count carries over between
  // acquisitions, and 5 s without a trigger add nothing.
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 4u);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
}

TEST_F(SimTest, ExternalStartBeginsTheInternalTiming) {
  open();
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetTriggerMode(6), QCAM_SUCCESS);
  ASSERT_EQ(SetKineticCycleTime(0.5f), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  varox::clock::sleep_s(3.0);
  // Six periods pass without a frame, as the internal timing waits for the trigger.
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 0u);
  qcamsim::fire_trigger();
  varox::clock::sleep_s(3.0);
  // One trigger is enough for a whole series: 3 s hold six periods of 0.5 s, and four allow for
  // the time the first frame takes.
  EXPECT_GE(qcamsim::frame_stats(0).produced, 4u);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
}

TEST_F(SimTest, FrameTransferOverlapsExposureAndReadout) {
  open();  // exa-ultra has frame transfer
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.2f), QCAM_SUCCESS);
  auto t = qcamsim::timings(0);
  // With frame transfer the next exposure runs during the readout, so the longer of the two sets
  // the period. For 0.2 s of exposure and 0.05 s of readout that is 0.2 s, against 0.25 s for the
  // dune below, which does them one after the other.
  EXPECT_NEAR(t.frame_period, std::max(t.exposure, t.readout), 1e-9);
  use({{Family::dune, 2}});
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.2f), QCAM_SUCCESS);
  t = qcamsim::timings(0);
  EXPECT_NEAR(t.frame_period, t.exposure + t.readout, 1e-9);
}
