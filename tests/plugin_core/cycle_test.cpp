// The settings update cycle.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorin_fixture.h"
#include "varox/clock.h"

namespace {

using qcamsim::Family;
using quorin_test::join;
using quorin_test::QuorinTest;

// Runs the update cycle against a simulated camera. A test settles the camera, places requests,
// calls camera_update_settings() and then checks its return value (the number of failed steps),
// the printed lines, the log of SDK calls and the request state. That state is three parts of a
// setting: the value in force, the requested new_val and the changed flag.
class CycleTest : public QuorinTest {
 protected:
  // Brings the camera up and runs the first cycle, which applies the
  // settings whose setters bring-up does not call.
  // `tweak` changes the simulated camera before bring-up.
  void up_and_settled(Family family = Family::exa_ultra, const std::function<void()>& tweak = {}) {
    // The order matters: the simulated camera must exist before tweak alters it, and both the
    // tweak and the configuration must be in place when bring-up reads them.
    use_cameras({{family, 10001}});
    // The default argument is an empty function, and calling that would throw.
    if (tweak) tweak();
    configure({{"CAMERA.ID", "0"}, {"INIT.PATH", "\"/opt/camera/etc\""}, {"TEMP.SET", "-20"}});
    bring_up();
    ASSERT_TRUE(is_up()) << join(lines());
    cam().camera_update_settings();
    // Bring-up and the first cycle leave lines and SDK calls behind; dropping them lets a test
    // count only what its own cycle does.
    clear_lines();
    clear_sdk_calls();
  }
  // Picks out the lines of the form "step() failed: text" in the order they were printed, so a
  // test can check the order of the failing steps too.
  std::vector<std::string> failure_lines() const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(" failed: ") != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(CycleTest, FailingStepsAreReportedCountedAndDoNotStopTheCycle) {
  up_and_settled();
  request(cam().exposure_, 0.2f);
  request(cam().gain_, 10);  // no intensifier on this camera: not supported
  qcamsim::force("SetExposureTime", QCAM_ERROR_ACK);
  // One failure comes from the SDK (exposure), the other from the camera lacking the function
  // (gain); both count alike.
  EXPECT_EQ(cam().camera_update_settings(), 2);
  EXPECT_EQ(failure_lines(), (std::vector<std::string>{"camera_set_exposure() failed: ACK error",
                                                       "camera_set_gain() failed: NOT supported"}));
  // The setter's own line comes first, then the cycle's.
  auto all = lines();
  auto fail = std::find(all.begin(), all.end(), "camera_set_exposure() failed: ACK error");
  // Guards the step back to fail - 1, which needs a line in front of it.
  ASSERT_NE(fail, all.begin());
  EXPECT_EQ((fail - 1)->rfind("set_exposure():", 0), 0u) << *(fail - 1);
  // Later steps still ran: the temperature read-back is step 21.
  EXPECT_EQ(sdk_count("GetTemperatureF"), 1);
  // Both refused requests were withdrawn: the next cycle reports nothing.
  clear_lines();
  // A withdrawn request is no longer pending, so the refused setters are not tried again and the
  // count falls to 0.
  EXPECT_EQ(cam().camera_update_settings(), 0);
  EXPECT_TRUE(failure_lines().empty()) << join(lines());
}

TEST_F(CycleTest, InvalidRequestRefusalReportsTheTextOfTheLastSdkCall) {
  // The limit has to be lowered before bring-up so that the range in force is 0 to 100 and the
  // request for 200 falls outside it.
  up_and_settled(Family::vega, [] { qcamsim::model(0).mcp_gain_high = 100; });
  ASSERT_EQ(qcamsim::model(0).mcp_gain_high, 100);
  request(cam().gain_, 200);
  const int before = cam().gain_.value();
  EXPECT_EQ(cam().camera_update_settings(), 1);
  EXPECT_TRUE(printed("set_gain(): GAIN 200 not in range 0...100")) << join(lines());
  // The range check refuses the value without an SDK error, and the cycle takes its text from the
  // last SDK result. That result is still QCAM_SUCCESS, so the line ends in OK although the step
  // failed.
  EXPECT_EQ(failure_lines(), std::vector<std::string>{"camera_set_gain() failed: OK"});
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
  EXPECT_EQ(cam().gain_.value(), before);
  // Withdrawing means that new_val returns to the value in force and the flag is cleared; if
  // either were left, the request would still look pending.
  EXPECT_EQ(cam().gain_.new_val.load(), before);
  EXPECT_FALSE(cam().gain_.changed.load());
}

TEST_F(CycleTest, NothingPendingCallsOnlyTheAlwaysWorkingSteps) {
  up_and_settled();
  EXPECT_EQ(cam().camera_update_settings(), 0);
  const auto second = sdk_names();
  EXPECT_TRUE(lines().empty()) << join(lines());
  // An upper limit only: GetShutterMinTimes may appear but is not required. The counts below state
  // what must appear.
  const std::set<std::string> allowed = {"GetTemperatureF", "SetShutter", "SetShutterEx", "GetShutterMinTimes"};
  for (auto& n : second) EXPECT_TRUE(allowed.count(n)) << "unexpected SDK call " << n;
  EXPECT_EQ(std::count(second.begin(), second.end(), std::string("GetTemperatureF")), 1);
  // The sum makes it exactly one shutter call per cycle, through either of the two functions but
  // not both.
  EXPECT_EQ(std::count(second.begin(), second.end(), std::string("SetShutter")) +
                std::count(second.begin(), second.end(), std::string("SetShutterEx")),
            1);
  // And again: the same calls, nothing more.
  clear_sdk_calls();
  EXPECT_EQ(cam().camera_update_settings(), 0);
  // Compares the sequences, so the order of the calls must repeat as well as their number.
  EXPECT_EQ(sdk_names(), second);
}

TEST_F(CycleTest, GateStepsRunOnlyOnTheVegaFamily) {
  up_and_settled(Family::dune);
  request(cam().gate_mode_, 2);
  request(cam().gate_delay_, 5.0f);
  // A step skipped for the camera family is not a failure and adds nothing to the count.
  EXPECT_EQ(cam().camera_update_settings(), 0);
  // Not even looked at: the requests stay pending and nothing is reported.
  EXPECT_EQ(cam().gate_mode_.new_val.load(), 2);
  EXPECT_TRUE(cam().gate_mode_.changed.load());
  EXPECT_EQ(cam().gate_delay_.new_val.load(), 5.0f);
  EXPECT_TRUE(lines_starting("set_gate").empty()) << join(lines());
  EXPECT_EQ(sdk_count("SetGateMode"), 0);
}

TEST_F(CycleTest, GateStepsRunOnVega) {
  up_and_settled(Family::vega);
  request(cam().gate_mode_, 2);
  cam().camera_update_settings();
  // Applied or refused, the request is settled.
  EXPECT_EQ(cam().gate_mode_.new_val.load(), cam().gate_mode_.value());
  EXPECT_FALSE(cam().gate_mode_.changed.load());
  // Accepts an SDK call or a line from the setter as proof that the step ran, without fixing which
  // of the two happens.
  EXPECT_GE(sdk_count("SetGateMode") + static_cast<int>(lines_starting("set_gate_mode").size()), 1);
}

TEST_F(CycleTest, VerticalClockStepNeedsItsSetFunction) {
  up_and_settled(Family::exa_ultra, [] {
    // Clears this one bit and leaves the other set functions as they were.
    qcamsim::caps(0).ulSetFunctions &= ~static_cast<std::uint32_t>(AC_SETFUNCTION_VSAMPLITUDE);
  });
  // Checks the record the camera object holds, not the simulated one, since the cycle decides by
  // the former.
  ASSERT_EQ(cam().caps->ulSetFunctions & AC_SETFUNCTION_VSAMPLITUDE, 0u);
  request(cam().vsa_amp_, 2);
  EXPECT_EQ(cam().camera_update_settings(), 0);
  // The skipped step leaves the request for 2 pending instead of refusing it.
  EXPECT_EQ(cam().vsa_amp_.new_val.load(), 2);
  EXPECT_TRUE(cam().vsa_amp_.changed.load());
  EXPECT_EQ(sdk_count("SetVSAmplitude"), 0);
}

TEST_F(CycleTest, VerticalClockStepRunsWithItsSetFunction) {
  up_and_settled(Family::exa_ultra, [] { qcamsim::caps(0).ulSetFunctions |= AC_SETFUNCTION_VSAMPLITUDE; });
  request(cam().vsa_amp_, 2);
  cam().camera_update_settings();
  EXPECT_EQ(cam().vsa_amp_.new_val.load(), cam().vsa_amp_.value());
  EXPECT_FALSE(cam().vsa_amp_.changed.load());
  EXPECT_EQ(sdk_count("SetVSAmplitude"), 1);
}

TEST_F(CycleTest, ExternalTriggerOptionIsHeldAtZeroInInternalTriggerMode) {
  up_and_settled();
  ASSERT_EQ(cam().trigger_mode_.value(), 0);
  request(cam().ext_trigger_option_, 1);
  cam().camera_update_settings();
  // In trigger mode 0 the request for 1 is replaced by 0 and settled, so it does not come into
  // force later when the trigger mode changes.
  EXPECT_EQ(cam().ext_trigger_option_.value(), 0);
  EXPECT_EQ(cam().ext_trigger_option_.new_val.load(), 0);
  EXPECT_FALSE(cam().ext_trigger_option_.changed.load());
}

TEST_F(CycleTest, ExternalTriggerOptionFollowsItsRequestInOtherTriggerModes) {
  up_and_settled();
  // Trigger mode 1 in force, with nothing pending for it.
  cam().trigger_mode_.set_value(1);
  // All three parts are set by hand. With new_val or the flag left different, the trigger mode
  // step could act on its own in the cycle under test.
  cam().trigger_mode_.new_val = 1;
  cam().trigger_mode_.changed = false;
  request(cam().ext_trigger_option_, 1);
  cam().camera_update_settings();
  EXPECT_EQ(cam().ext_trigger_option_.value(), 1);
  EXPECT_EQ(cam().ext_trigger_option_.new_val.load(), 1);
  EXPECT_FALSE(cam().ext_trigger_option_.changed.load());
  // Nothing pending: the value stays.
  cam().camera_update_settings();
  EXPECT_EQ(cam().ext_trigger_option_.value(), 1);
}

TEST_F(CycleTest, EachCycleAddsItsDurationInMilliseconds) {
  up_and_settled();
  const std::size_t before = cam().update_settings_.count();
  const std::int64_t t0 = varox::clock::now_us();
  cam().camera_update_settings();
  const std::int64_t t1 = varox::clock::now_us();
  ASSERT_EQ(cam().update_settings_.count(), before + 1);
  const double sample = cam().update_settings_.samples().back();
  // Microseconds to milliseconds: 2500 us is 2.5 ms. The outer interval encloses the cycle, so it
  // bounds the sample from above, with 1 ms of slack.
  const double outer_ms = static_cast<double>(t1 - t0) / 1000.0;
  EXPECT_GE(sample, 0.0);
  EXPECT_LE(sample, outer_ms + 1.0) << "outer " << outer_ms << " ms";
}

// The acquisition thread and the update thread both run the cycle; one cycle
// runs at a time, so the SDK log is the steady-state pattern repeated.
TEST_F(CycleTest, ConcurrentCyclesRunOneAfterTheOther) {
  up_and_settled();
  cam().camera_update_settings();
  // The calls of one settled cycle, taken before the threads start, serve as the unit the combined
  // log must be made of.
  const auto pattern = sdk_names();
  ASSERT_FALSE(pattern.empty());
  clear_sdk_calls();
  const std::size_t before = cam().update_settings_.count();
  constexpr int kPerThread = 60;
  // Each thread adds only to its own element, and the sum is read after both joins, so no lock is
  // needed.
  int failures[2] = {0, 0};
  auto run = [&](int k) {
    for (int i = 0; i < kPerThread; ++i) failures[k] += cam().camera_update_settings();
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  EXPECT_EQ(cam().update_settings_.count(), before + 2 * kPerThread);
  std::vector<std::string> want;
  // 120 copies of the pattern. If two cycles overlapped, their calls would mix and the log would
  // differ from this at the first mixed call.
  for (int i = 0; i < 2 * kPerThread; ++i) want.insert(want.end(), pattern.begin(), pattern.end());
  EXPECT_EQ(sdk_names(), want);
}

}  // namespace
