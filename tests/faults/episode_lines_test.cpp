// SDK calls whose failure changes nothing else but is made again and again
// (at every start of an image, before every setting that may stop an
// acquisition): a failure prints one line when it begins and one when the
// call works again, however many calls fail in between, and the work goes on.
#include <mutex>
#include <string>

#include "running_location.h"

namespace {

using faults_test::eventually;
using faults_test::RunningLocation;

// What makes the plug-in call the function again.
enum class Trigger {
  image,    // single scans: every image starts an acquisition
  setting,  // acquisition off: every new exposure is applied by the settings cycle
};

struct EpisodeCase {
  const char* name;
  const char* function;
  int code;
  int times;  // 1: once, -1: until cleared
  Trigger trigger;
  const char* failed_line;
  const char* again_line;
};

void PrintTo(const EpisodeCase& c, std::ostream* os) {
  *os << c.function << " -> " << c.code << (c.times < 0 ? " always" : " once");
}

class EpisodeLines : public RunningLocation, public testing::WithParamInterface<EpisodeCase> {
 protected:
  // One more call of the function, and its work done.
  void trigger_once() {
    if (GetParam().trigger == Trigger::image) {
      ASSERT_TRUE(image_after(newest_seq())) << quorin_test::join(lines());
      return;
    }
    exposure_ += 0.001f;
    {
      // Not while a cycle runs: its exposure setter may be between taking the
      // value and withdrawing the request it took it for.
      std::lock_guard<std::mutex> cycle(cam().settings_mx);
      request(cam().exposure_, exposure_);
    }
    ASSERT_TRUE(eventually([&] { return !EqFctQuorin::pending(cam().exposure_); })) << quorin_test::join(lines());
    EXPECT_NEAR(cam().exposure_.value(), exposure_, 1e-5f) << "the exposure was not applied";
  }

  float exposure_ = 0.01f;
};

TEST_P(EpisodeLines, OneLineWhenTheCallStartsFailingAndOneWhenItWorksAgain) {
  const EpisodeCase& c = GetParam();
  run();
  if (HasFatalFailure()) return;
  if (c.trigger == Trigger::image) {
    start_acquiring();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(lines_with(c.failed_line), 0u);

  qcamsim::force(c.function, c.code, c.times);
  for (int i = 0; i < 5; ++i) {
    trigger_once();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(lines_with(c.failed_line), 1u) << quorin_test::join(lines());
  EXPECT_EQ(lines_with(c.again_line), c.times < 0 ? 0u : 1u) << quorin_test::join(lines());

  qcamsim::clear_forced();
  for (int i = 0; i < 3; ++i) {
    trigger_once();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(lines_with(c.failed_line), 1u) << quorin_test::join(lines());
  EXPECT_EQ(lines_with(c.again_line), 1u) << quorin_test::join(lines());
  EXPECT_TRUE(is_online());
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, EpisodeLines,
    testing::Values(EpisodeCase{"BaselineClampAlways", "SetBaselineClamp", QCAM_ERROR_ACK, -1, Trigger::image,
                                "start_acquisition(): Failed to SetBaselineClamp(0): Error: ACK error",
                                "start_acquisition(): SetBaselineClamp(0) works again"},
                    EpisodeCase{"BaselineClampOnce", "SetBaselineClamp", QCAM_ACQUIRING, 1, Trigger::image,
                                "start_acquisition(): Failed to SetBaselineClamp(0): Error: Acquiring",
                                "start_acquisition(): SetBaselineClamp(0) works again"},
                    EpisodeCase{"StatusBeforeASettingAlways", "GetStatus", QCAM_NOT_INITIALIZED, -1, Trigger::setting,
                                "wait_for_abort(): Failed to GetStatus(): Error: Not initialized",
                                "wait_for_abort(): GetStatus() works again"},
                    EpisodeCase{"StatusBeforeASettingOnce", "GetStatus", QCAM_ERROR_ACK, 1, Trigger::setting,
                                "wait_for_abort(): Failed to GetStatus(): Error: ACK error",
                                "wait_for_abort(): GetStatus() works again"}),
    [](const testing::TestParamInfo<EpisodeCase>& i) { return std::string(i.param.name); });

}  // namespace
