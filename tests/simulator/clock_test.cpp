// The process clock's manual mode, and the simulator following it.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace clk = varox::clock;

namespace {

// Manual mode on for the life of the object, whatever the test does.
struct ManualClock {
  ManualClock() { clk::set_manual(true); }
  ~ManualClock() { clk::set_manual(false); }
};

}  // namespace

TEST(ManualClock, MovesOnlyWhenAdvancedOrSleptAndResumesWithoutAJump) {
  clk::set_scale(1000);
  std::int64_t wall0 = 0, mono0 = 0;
  {
    ManualClock manual;
    ASSERT_TRUE(clk::manual());
    wall0 = clk::now_us();
    mono0 = clk::steady_us();
    // Standing still while real time passes.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(clk::steady_us(), mono0);
    EXPECT_EQ(clk::now_us(), wall0);

    clk::advance_us(2500);
    EXPECT_EQ(clk::steady_us(), mono0 + 2500);
    EXPECT_EQ(clk::now_us(), wall0 + 2500);
    EXPECT_TRUE(clk::sleep_s(3600.0)) << "a sleep returns at once";
    EXPECT_EQ(clk::steady_us(), mono0 + 2500 + 3600000000LL);
    clk::advance_us(-5);  // never backwards
    EXPECT_EQ(clk::steady_us(), mono0 + 2500 + 3600000000LL);
    EXPECT_LE(clk::to_real(60000000).count(), 1000) << "condition waits stay short";
  }
  // Running again from the manual reading, at the scale set before.
  EXPECT_FALSE(clk::manual());
  const std::int64_t after = clk::steady_us();
  EXPECT_GE(after, mono0 + 2500 + 3600000000LL);
  EXPECT_LT(after, mono0 + 2500 + 3600000000LL + 600000000LL) << "no jump by the real time that passed";
  clk::advance_us(1000000000);  // ignored while running
  EXPECT_LT(clk::steady_us(), after + 600000000LL);
}

// Readers take no lock: readings of each kind never go backwards and never
// mix the origins of two settings (which would show as a step back next to
// the readings around it), while the scale and the mode keep changing.
TEST(ProcessClock, ReadingsStayOrderedWhileScaleAndModeChange) {
  constexpr int kReaders = 3, kReadings = 100000;
  std::atomic<int> done{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, wall = i == 2] {
      std::int64_t last = wall ? clk::now_us() : clk::steady_us();
      for (int n = 0; n < kReadings; ++n) {
        const std::int64_t t = wall ? clk::now_us() : clk::steady_us();
        if (t < last) backwards.fetch_add(1);
        last = t;
      }
      done.fetch_add(1);
    });
  // Changes for as long as the readers read (a bounded number of readings,
  // however the threads share the cores).
  const double scales[] = {1.0, 3.0, 0.5, 1000.0, 1.0};
  for (int round = 0; done.load() < kReaders; ++round) {
    clk::set_scale(scales[round % 5]);
    if (round % 7 == 0) {
      clk::set_manual(true);
      clk::advance_us(50);
      clk::set_manual(false);
    }
  }
  for (auto& t : readers) t.join();
  clk::set_scale(1.0);
  EXPECT_EQ(backwards.load(), 0);
}

TEST_F(SimTest, FramesFollowTheManualClockExactly) {
  // SimTest runs on the manual clock: a run-till-abort series delivers one
  // frame per frame period of clock time, however slow the machine is.
  ASSERT_TRUE(clk::manual());
  open();
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(SetExposureTime(0.05f), QCAM_SUCCESS);
  ASSERT_EQ(SetKineticCycleTime(0.5f), QCAM_SUCCESS);
  const double period_s = qcamsim::timings(0).frame_period;
  ASSERT_GT(period_s, 0.0);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  ASSERT_EQ(WaitForAcquisition(), QCAM_SUCCESS);
  const std::int64_t first = clk::steady_us();
  for (int k = 0; k < 5; ++k) ASSERT_EQ(WaitForAcquisition(), QCAM_SUCCESS);
  EXPECT_NEAR(static_cast<double>(clk::steady_us() - first) * 1e-6, 5 * period_s, 1e-5);
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 6u);
  // Ten periods slept: ten more frames, none delivered.
  clk::sleep_us(static_cast<std::int64_t>(10 * period_s * 1e6));
  EXPECT_EQ(qcamsim::frame_stats(0).produced, 16u);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
}
