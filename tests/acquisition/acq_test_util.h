// Helpers of the acquisition tests: waiting on the fast clock, a capture
// waited for until its files are written, stopping the acquisition thread,
// and a camera object whose readout and settings cycle are
// replaced by counters (for the thread loop and the supervisor, where the
// camera itself does not matter).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "eq_quorin.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/eq_data.h"

namespace acq_test {

// Waits until pred() holds, for at most `real_seconds` of real time.
template <class P>
bool eventually(P pred, double real_seconds = 20.0) {
  const double scale = varox::clock::scale();
  const std::int64_t limit = varox::clock::steady_us() + static_cast<std::int64_t>(real_seconds * 1e6 * scale);
  while (!pred()) {
    if (varox::clock::steady_us() > limit) return pred();
    varox::clock::sleep_us(static_cast<std::int64_t>(200 * scale));  // 0.2 ms of real time
  }
  return true;
}

// Sleeps about `real_ms` of real time.
inline void pause_real_ms(double real_ms) {
  varox::clock::sleep_us(static_cast<std::int64_t>(real_ms * 1000 * varox::clock::scale()));
}

// Asks for a capture of `n` frames (CAPTURE.COUNT) and waits until it is
// done and every frame it queued has been written or counted. A fatal
// failure of the test otherwise: callers check HasFatalFailure().
inline void capture_and_wait_written(EqFctQuorin& cam, int n) {
  EqData in, out;
  in.set(n);
  cam.capture_count_.set(nullptr, &in, &out, &cam);
  ASSERT_EQ(out.error(), 0) << out.get_string();
  ASSERT_TRUE(eventually([&] { return cam.capture_done_.value() == 1; }, 120.0));
  ASSERT_TRUE(cam.wait_files_written(static_cast<std::int64_t>(60000 * varox::clock::scale())));
}

// Stops the acquisition thread and waits until it has ended.
inline bool stop_thread(EqFctQuorin& cam) {
  cam.stop_camera_thread();
  return eventually([&] { return !cam.thread_alive.load(); });
}

// Ends everything that still works on a location before it is destroyed:
// its acquisition thread, the server's hold on it and the host threads.
inline void retire(EqFctQuorin& cam) {
  if (cam.thread_alive.load()) stop_thread(cam);
  varox::Server::instance().remove_location(&cam);
  cam.stop_services();
}

// The number that follows `key` in `line` ("loops: 1200" -> 1200).
inline std::optional<double> number_after(const std::string& line, const std::string& key) {
  auto pos = line.find(key);
  if (pos == std::string::npos) return std::nullopt;
  const char* start = line.c_str() + pos + key.size();
  char* end = nullptr;
  double v = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return v;
}

// Camera object whose readout, settings cycle and stop are counted instead of
// reaching the camera. The thread start can be replaced too (for the
// supervisor's tests).
class ProbeCam : public EqFctQuorin {
 public:
  explicit ProbeCam(const char* name) {
    set_name(name);
    acq_mode_.set_value(CAM_AMODE_SINGLE);
  }
  ~ProbeCam() override { retire(*this); }

  // Runs on the acquisition thread for every readout; its result is the readout's.
  std::function<bool()> on_save;
  std::atomic<int> saves{0}, cycles{0}, stops{0}, thread_starts{0};
  // When set, camera_start_thread() only counts and returns `thread_start_result`.
  bool fake_thread = false;
  std::atomic<bool> thread_start_result{false};

  bool camera_save_data(img_header*) override {
    ++saves;
    return on_save ? on_save() : false;
  }
  int camera_update_settings() override {
    ++cycles;
    return 0;
  }
  bool camera_stop_acquisition() override {
    ++stops;
    return false;
  }
  bool camera_start_thread() override {
    if (!fake_thread) return EqFctQuorin::camera_start_thread();
    ++thread_starts;
    return thread_start_result.load();
  }
};

// A location whose image files go to a directory of its own (so no test finds
// another's stored background), removed after the test; the acquisition
// thread is retired before the location goes.
class DataDirTest : public quorin_test::QuorinTest {
 protected:
  void SetUp() override {
    QuorinTest::SetUp();
    char dir[] = "/tmp/acq_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    data_dir_ = dir;
    varox::Server::instance().set_data_dir(data_dir_);
  }
  void TearDown() override {
    retire(cam());
    QuorinTest::TearDown();
    std::filesystem::remove_all(data_dir_);
  }
  std::string data_dir_;
};

// The same with the server's clock ten times as fast and the settings cycle
// out of the way (an update every 10 s of clock time), stopped after the test.
class FastDataDirTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    varox::clock::set_scale(10);
    varox::Server::instance().set_update_period(10000);
  }
  void TearDown() override {
    varox::Server::instance().stop();
    DataDirTest::TearDown();
  }
};

}  // namespace acq_test
