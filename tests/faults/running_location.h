// A camera location on the simulated camera run by the server's update
// thread, as camserver runs it, for tests of faults while it acquires.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "acq_test_util.h"
#include "full_frame.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace faults_test {

using acq_test::eventually;

class RunningLocation : public acq_test::DataDirTest {
 protected:
  // Clock scale and server update period (clock ms) of these tests: an update
  // period is 10 ms of real time.
  static constexpr double kScale = 100.0;
  static constexpr int kUpdatePeriodMs = 1000;

  void SetUp() override {
    DataDirTest::SetUp();
    varox::clock::set_scale(kScale);
    varox::Server::instance().set_update_period(kUpdatePeriodMs);
    varox::Server::instance().set_recovery_interval_ms(2000);
  }
  void TearDown() override {
    varox::Server::instance().stop();  // else the update thread revives the acquisition thread
    qcamsim::clear_forced();
    DataDirTest::TearDown();
    varox::Server::instance().set_recovery_interval_ms(10000);
  }

  // A full-frame 512 x 512 image every 10 ms of clock time, unless `config`
  // says otherwise; bring-up as the server does it, then the update thread.
  void run(std::initializer_list<std::pair<std::string, std::string>> config = {}, bool defaults = true) {
    if (defaults)
      for (const auto& [name, value] : test_support::kFullFrameSingleScans) configure(name, value);
    configure(config);
    if (HasFatalFailure()) return;
    bring_up();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
    ASSERT_FALSE(varox::Server::instance().start());
  }

  // Acquisition on, and the first image published.
  void start_acquiring() {
    cam().start_.set_value(1);
    ASSERT_TRUE(image_after(0)) << quorin_test::join(lines());
  }

  // True when an image newer than `seq` is published within `real_s` seconds.
  bool image_after(std::uint64_t seq, double real_s = 10.0, varox::LatestImage* out = nullptr) {
    varox::LatestImage img;
    const bool got = cam().wait_for_image_after(seq, static_cast<std::int64_t>(real_s * 1000 * kScale), &img);
    if (got && out) *out = img;
    return got;
  }
  std::uint64_t newest_seq() const { return const_cast<RunningLocation*>(this)->cam().latest_image_seq(); }

  // Lines of this location that contain `text`.
  std::size_t lines_with(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace faults_test
