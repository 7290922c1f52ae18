// The acquisition thread: its life cycle, the acquiring and idle cycles, the
// frame counter, the kinetic-mode sleep and group exclusivity.
#include <pthread.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "acq_test_util.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using acq_test::eventually;
using acq_test::ProbeCam;

class AcquisitionThread : public quorin_test::QuorinTest {
 protected:
  std::size_t lines_of(const std::string& location, const std::string& text) {
    std::size_t n = 0;
    for (auto& l : capture().lines())
      if (l.name == location && l.text == text) ++n;
    return n;
  }
};

TEST_F(AcquisitionThread, StartsOnceIsNamedAndIsReplacedAfterItEnded) {
  ProbeCam cam("PROBE");
  ASSERT_FALSE(cam.camera_start_thread());
  ASSERT_TRUE(eventually([&] { return lines_of("PROBE", "Camera THREAD started") == 1; }));
  const pthread_t first = cam.camera_thread_id.load();
  ASSERT_NE(first, pthread_t{});
  EXPECT_TRUE(cam.thread_alive.load());

  // The thread names itself just after its first line.
  char name[32] = {};
  EXPECT_TRUE(eventually([&] {
    return pthread_getname_np(first, name, sizeof name) == 0 && std::strcmp(name, "quorin_thread") == 0;
  })) << name;

  // A running thread is kept.
  EXPECT_FALSE(cam.camera_start_thread());
  EXPECT_EQ(cam.camera_thread_id.load(), first);
  acq_test::pause_real_ms(20);
  EXPECT_EQ(lines_of("PROBE", "Camera THREAD started"), 1u);

  // Stopped: the thread ends (shutting the SDK down) but its id stays.
  EXPECT_FALSE(cam.stop_camera_thread());
  ASSERT_TRUE(eventually([&] { return !cam.thread_alive.load(); }));
  EXPECT_EQ(lines_of("PROBE", "Camera  THREAD finished"), 1u);
  EXPECT_EQ(cam.camera_thread_id.load(), first);

  // Signalling an ended thread is never attempted.
  EXPECT_FALSE(cam.stop_camera_thread());
  EXPECT_EQ(lines_of("PROBE", "Failed to kill camera_thread"), 0u);

  // The next start finds it dead and creates a new one.
  EXPECT_FALSE(cam.camera_start_thread());
  EXPECT_EQ(lines_of("PROBE", "start_thread(): My thread seems to be DEAD err: 3"), 1u);
  EXPECT_TRUE(cam.thread_alive.load());
  ASSERT_TRUE(eventually([&] { return lines_of("PROBE", "Camera THREAD started") == 2; }));
  EXPECT_TRUE(acq_test::stop_thread(cam));
}

TEST_F(AcquisitionThread, AcquiringCycleRecordsTimingAndIdleCycleStopsOnce) {
  ProbeCam cam("PROBE");
  cam.acq_mode_.set_value(CAM_AMODE_SINGLE);
  cam.updates_since_image = 5;
  std::atomic<int> fail_every_other{0};
  cam.on_save = [&] {
    acq_test::pause_real_ms(0.2);
    return (++fail_every_other % 2) == 0;  // every second readout fails
  };
  cam.start_.set_value(1);
  ASSERT_FALSE(cam.camera_start_thread());
  ASSERT_TRUE(eventually([&] { return cam.saves.load() >= 6; }));
  cam.start_.set_value(0);
  ASSERT_TRUE(eventually([&] { return cam.stops.load() >= 1 && cam.frame_counter_.value() == 0; }));
  acq_test::pause_real_ms(30);
  ASSERT_TRUE(acq_test::stop_thread(cam));

  const int saves = cam.saves.load();
  // A failed readout does not stop the loop: every readout is followed by a
  // settings cycle and both durations are recorded.
  EXPECT_EQ(cam.cycles.load(), saves);
  EXPECT_EQ(cam.update_settings_.count(), static_cast<std::size_t>(saves));
  EXPECT_EQ(cam.image_rate_.count(), static_cast<std::size_t>(saves));
  EXPECT_EQ(cam.updates_since_image.load(), 0u);
  EXPECT_EQ(lines_of("PROBE", "BAD STATUS from camera_save_data()"), static_cast<std::size_t>(saves / 2));
  for (double ms : cam.image_rate_.samples()) EXPECT_GT(ms, 0.0);
  // The camera is stopped once when acquisition goes off, however many idle cycles follow.
  EXPECT_EQ(cam.stops.load(), 1);
  EXPECT_EQ(cam.image_rate_hz_.value(), 0.0f);
  EXPECT_EQ(lines_of("PROBE", "No start or external not ready"), 0u);  // debug level 0
}

TEST_F(AcquisitionThread, IdleCyclesReportOnlyAboveDebugLevelTwo) {
  ProbeCam cam("PROBE");
  cam.debug_level.set_value(2);
  ASSERT_FALSE(cam.camera_start_thread());
  acq_test::pause_real_ms(30);
  EXPECT_EQ(lines_of("PROBE", "No start or external not ready"), 0u);
  cam.debug_level.set_value(3);
  EXPECT_TRUE(eventually([&] { return lines_of("PROBE", "No start or external not ready") >= 2; }));
  EXPECT_EQ(cam.saves.load(), 0);
  EXPECT_EQ(cam.stops.load(), 0);  // never started, so never stopped
}

TEST_F(AcquisitionThread, ExternalSideNotReadyKeepsTheThreadIdle) {
  ProbeCam cam("PROBE");
  cam.set_external_ready(false);
  cam.start_.set_value(1);
  ASSERT_FALSE(cam.camera_start_thread());
  acq_test::pause_real_ms(30);
  EXPECT_EQ(cam.saves.load(), 0);
  cam.set_external_ready(true);
  EXPECT_TRUE(eventually([&] { return cam.saves.load() > 0; }));
}

TEST_F(AcquisitionThread, FrameCounterWrapsAndSkipsZero) {
  struct Case {
    int before, during;
  } cases[] = {{0, 1}, {41, 42}, {INT_MAX, INT_MIN}, {-1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ProbeCam cam("PROBE");
    cam.frame_counter_.set_value(c.before);
    std::atomic<int> seen{0};
    cam.on_save = [&] {
      if (cam.saves.load() == 1) seen = cam.frame_counter_.value();
      cam.start_.set_value(0);  // one image only
      return false;
    };
    cam.start_.set_value(1);
    ASSERT_FALSE(cam.camera_start_thread());
    ASSERT_TRUE(eventually([&] { return cam.saves.load() >= 1; }));
    ASSERT_TRUE(acq_test::stop_thread(cam));
    EXPECT_EQ(seen.load(), c.during);
  }
}

TEST_F(AcquisitionThread, KineticModeSleepsUntilStopped) {
  ProbeCam cam("PROBE");
  cam.acq_mode_.set_value(CAM_AMODE_KINET);
  cam.frame_counter_.set_value(7);
  cam.start_.set_value(1);
  ASSERT_FALSE(cam.camera_start_thread());
  ASSERT_TRUE(eventually([&] { return lines_of("PROBE", "Camera THREAD started") == 1; }));
  // 20000 s on a clock running 1000 times fast are 20 s: far beyond this wait.
  acq_test::pause_real_ms(100);
  EXPECT_EQ(cam.saves.load(), 0);
  EXPECT_EQ(cam.cycles.load(), 0);
  EXPECT_EQ(cam.frame_counter_.value(), 7);
  EXPECT_EQ(lines_of("PROBE", "unsupported acq_mode"), 0u);

  // The stop signal cuts the sleep short.
  const std::int64_t t0 = varox::clock::steady_us();
  cam.stop_camera_thread();
  ASSERT_TRUE(eventually([&] { return !cam.thread_alive.load(); }, 5.0));
  const double real_s = (varox::clock::steady_us() - t0) / 1e6 / varox::clock::scale();
  EXPECT_LT(real_s, 5.0);
  EXPECT_EQ(lines_of("PROBE", "unsupported acq_mode"), 1u);
  EXPECT_EQ(cam.frame_counter_.value(), 7);
  EXPECT_EQ(cam.image_rate_.count(), 1u);
  EXPECT_EQ(cam.saves.load(), 0);
}

// Two locations in the server's table: `other` acquires (its START on), then
// `self` starts. Whether `other` is stopped depends on the two groups.
class GroupExclusivity : public AcquisitionThread {
 protected:
  struct Result {
    int other_start_at_first_image;
    int other_start_after;
    int idle_cycles_before_first_image;
  };
  Result run(int self_group, int other_group, int other_start = 1) {
    auto& server = varox::Server::instance();
    ProbeCam other("OTHER");
    ProbeCam self("SELF");
    server.add_location(&other);
    server.add_location(&self);
    other.camera_group.set_value(other_group);
    other.start_.set_value(other_start);
    self.camera_group.set_value(self_group);
    self.debug_level.set_value(3);  // idle cycles print a line each

    Result r{-1, -1, -1};
    self.on_save = [&] {
      if (self.saves.load() == 1) {
        r.other_start_at_first_image = other.start_.value();
        r.idle_cycles_before_first_image =
            static_cast<int>(lines_of("SELF", "No start or external not ready"));
      }
      return false;
    };
    self.start_.set_value(1);
    EXPECT_FALSE(self.camera_start_thread());
    EXPECT_TRUE(eventually([&] { return self.saves.load() >= 3; }));
    EXPECT_TRUE(acq_test::stop_thread(self));
    r.other_start_after = other.start_.value();
    server.remove_location(&self);
    server.remove_location(&other);
    return r;
  }
};

TEST_F(GroupExclusivity, SameGroupStopsTheOtherAndWaitsOneCycle) {
  Result r = run(4, 4);
  EXPECT_EQ(r.other_start_at_first_image, 0);
  EXPECT_EQ(r.other_start_after, 0);
  // The cycle that stopped the other location was an idle one.
  EXPECT_EQ(r.idle_cycles_before_first_image, 1);
}

TEST_F(GroupExclusivity, NegativeGroupIsStoppedByAnyGroup) {
  Result r = run(2, -1);
  EXPECT_EQ(r.other_start_after, 0);
  EXPECT_EQ(r.idle_cycles_before_first_image, 1);
}

TEST_F(GroupExclusivity, OtherGroupOrNoGroupIsLeftAlone) {
  struct Case {
    int self_group, other_group;
  } cases[] = {{2, 3}, {0, 0}, {0, 5}, {0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.self_group) + " / " + std::to_string(c.other_group));
    clear_lines();
    Result r = run(c.self_group, c.other_group);
    EXPECT_EQ(r.other_start_at_first_image, 1);
    EXPECT_EQ(r.other_start_after, 1);
    EXPECT_EQ(r.idle_cycles_before_first_image, 0);
  }
}

TEST_F(GroupExclusivity, AnIdleLocationOfTheGroupDoesNotHoldBackTheStart) {
  Result r = run(4, 4, /*other_start=*/0);
  EXPECT_EQ(r.other_start_after, 0);
  EXPECT_EQ(r.idle_cycles_before_first_image, 0);
}

TEST_F(GroupExclusivity, OnlyTheFirstImageOfARunChecksTheGroup) {
  auto& server = varox::Server::instance();
  ProbeCam other("OTHER");
  ProbeCam self("SELF");
  server.add_location(&other);
  server.add_location(&self);
  other.camera_group.set_value(4);
  self.camera_group.set_value(4);
  self.start_.set_value(1);
  ASSERT_FALSE(self.camera_start_thread());
  ASSERT_TRUE(eventually([&] { return self.saves.load() >= 2; }));
  // Once acquiring, a location of the group that switches on is not stopped by it.
  other.start_.set_value(1);
  const int saves = self.saves.load();
  ASSERT_TRUE(eventually([&] { return self.saves.load() >= saves + 5; }));
  EXPECT_EQ(other.start_.value(), 1);
  ASSERT_TRUE(acq_test::stop_thread(self));
  server.remove_location(&self);
  server.remove_location(&other);
}

}  // namespace
