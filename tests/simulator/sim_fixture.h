// Common fixture of the simulator tests: a fresh simulator on a manual clock
// (time moves only when the test sleeps or waits, so results do not depend on
// how the machine schedules the test). Tests with threads of their own use
// SimThreadsTest, on the fast running clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qcamsdk.h"
#include "qcamsim/control.h"
#include "varox/clock.h"

class SimTest : public ::testing::Test {
 protected:
  // Clock seconds pass in real milliseconds.
  static constexpr double kScale = 1000.0;

  void SetUp() override {
    varox::clock::set_scale(kScale);
    varox::clock::set_manual(true);
    qcamsim::reset({{qcamsim::Family::exa_ultra, 10001}});
  }
  void TearDown() override { varox::clock::set_manual(false); }

  // Selects camera `index` by its handle and initialises it.
  static void open(int index = 0) {
    int32_t handle = -1;
    ASSERT_EQ(GetCameraHandle(index, &handle), QCAM_SUCCESS);
    ASSERT_EQ(SetCurrentCamera(handle), QCAM_SUCCESS);
    ASSERT_EQ(Initialize("/opt/camera/etc"), QCAM_SUCCESS);
  }

  static void use(std::vector<qcamsim::CameraSpec> cams, int index = 0) {
    qcamsim::reset(cams);
    open(index);
  }

  static int status() {
    int s = 0;
    EXPECT_EQ(GetStatus(&s), QCAM_SUCCESS);
    return s;
  }

  // Waits (on the clock) until the camera is idle; false after `limit_s`.
  static bool wait_idle(double limit_s) {
    const std::int64_t end = varox::clock::steady_us() + static_cast<std::int64_t>(limit_s * 1e6);
    while (varox::clock::steady_us() < end) {
      if (status() == QCAM_IDLE) return true;
      varox::clock::sleep_ms(20);
    }
    return status() == QCAM_IDLE;
  }

  // One single scan of the current settings; returns the pixels.
  static std::vector<uint16_t> single_scan() {
    qcamsim::Shape sh = qcamsim::image_shape(qcamsim::current_camera());
    std::vector<uint16_t> px(static_cast<std::size_t>(sh.width) * sh.height);
    EXPECT_EQ(StartAcquisition(), QCAM_SUCCESS);
    EXPECT_TRUE(wait_idle(3600));
    EXPECT_EQ(GetAcquiredData16(px.data(), static_cast<uint32_t>(px.size())), QCAM_SUCCESS);
    return px;
  }
};

// For tests that run SDK calls on threads of their own: the clock runs (fast);
// such tests assert on order and bounds, not on elapsed time.
class SimThreadsTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    varox::clock::set_manual(false);
  }
};
