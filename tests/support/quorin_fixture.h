// Test fixture: one camera location "CAM1" on the simulated camera.
//
//   class MyTest : public quorin_test::QuorinTest {};
//   TEST_F(MyTest, Something) {
//     use_cameras({{qcamsim::Family::dune, 20001}});  // optional, default: one exa-ultra 10001
//     configure("EXPOSURE", "0.05");                  // as a configuration file line would
//     bring_up();                                     // init(): bring-up through online()
//     EXPECT_TRUE(printed("online(): ..."));
//     EXPECT_EQ(sdk_count("SetExposureTime"), 1);
//   }
//
// SetUp: clock scale 1000 (a second of waiting passes in a millisecond), a
// fresh simulator with the default cameras, line capture on (lines are not
// echoed unless QUORIN_TEST_ECHO is set), and a new location named "CAM1".
// TearDown: stops an acquisition thread when one runs, removes the dynamic
// speed and gain properties a bring-up made, destroys the location.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eq_quorin.h"
#include "qcamsim/control.h"
#include "varox/printing.h"

namespace quorin_test {

// Clock scale the fixture sets.
inline constexpr double kClockScale = 1000.0;

class QuorinTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ---- the simulator --------------------------------------------------------
  // Cameras presented by a fresh simulator (called by SetUp; tests may call it
  // again before bring_up() to choose other cameras).
  void use_cameras(const std::vector<qcamsim::CameraSpec>& cameras);
  static std::vector<qcamsim::CameraSpec> default_cameras() {
    return {{qcamsim::Family::exa_ultra, 10001}};
  }

  // ---- the location -----------------------------------------------------------
  EqFctQuorin& cam() { return *cam_; }
  // Destroys the location (its lines stay captured) and creates a new one.
  void recreate_location();
  // Destroys the location for good (cam() is invalid afterwards).
  void destroy_location();

  // Sets a property from configuration text, exactly as a configuration file
  // line "NAME = text" does (strings in double quotes, four-integer records as
  // four numbers). Fails the test when the property is missing or the text
  // does not parse.
  void configure(const std::string& name, const std::string& text);
  void configure(std::initializer_list<std::pair<std::string, std::string>> items);
  // Applies the section "[CAM1]" of a configuration file text, as the server
  // does when it starts the location (the whole file format: the section
  // header and "fct_code = 801" first). Fails the test on a configuration error.
  void apply_config(const std::string& file_text);
  // The property of the location with this name (null when there is none).
  D_fct* property(const std::string& name) const;
  template <class T>
  T* property_as(const std::string& name) const {
    return dynamic_cast<T*>(property(name));
  }

  // init(): clears the online bit and brings the camera up through online().
  void bring_up() { cam().init(); }
  bool is_online() { return cam().g_sts.online(); }
  bool is_up() { return cam().camera_up.load(); }

  // Simulates a client write of a requested value (new_val and changed flag).
  template <class P, class V>
  static void request(P& p, V v) {
    p.new_val = v;
    p.changed = true;
  }

  // ---- printed lines ------------------------------------------------------------
  varox::LineCapture& capture() { return *capture_; }
  std::vector<std::string> lines() const { return capture_->texts(); }
  bool printed(const std::string& text) const { return capture_->contains(text); }
  std::size_t printed_count(const std::string& text) const { return capture_->count(text); }
  // Lines that start with the prefix, in order.
  std::vector<std::string> lines_starting(const std::string& prefix) const;
  // Index of the first line equal to text at or after `from`, -1 when absent.
  int line_index(const std::string& text, int from = 0) const;
  void clear_lines() { capture_->clear(); }

  // ---- the SDK call log -----------------------------------------------------------
  static std::vector<qcamsim::Call> sdk_calls() { return qcamsim::calls(); }
  static std::vector<std::string> sdk_names() { return qcamsim::call_names(); }
  static int sdk_count(const std::string& function) { return qcamsim::call_count(function); }
  static void clear_sdk_calls() { qcamsim::clear_calls(); }
  // Calls of one function, in order.
  static std::vector<qcamsim::Call> sdk_calls_of(const std::string& function);
  // The names of the calls logged while `fn` runs.
  template <class F>
  static std::vector<std::string> sdk_names_during(F&& fn) {
    qcamsim::clear_calls();
    fn();
    return qcamsim::call_names();
  }

 private:
  std::unique_ptr<varox::LineCapture> capture_;
  std::unique_ptr<EqFctQuorin> cam_;
  void teardown_location();
};

// Number of QuorinTest locations this process has made so far.
int locations_made();

// For tests that watch a setter's first call of the process. A setter's
// once-only flag is process-wide, so such a test holds only when no location
// ran before it in its process (ctest runs every test in a process of its
// own). Run together with other tests, it fails at once and says why instead
// of failing on a changed call log.
//
//   using ExposureFirstCallTest = quorin_test::FirstOfProcess<ExposureTest>;
template <class Base>
class FirstOfProcess : public Base {
 protected:
  void SetUp() override {
    const int before = locations_made();
    if (before != 0) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      GTEST_FAIL() << "this test watches the setters' first calls of the process, but " << before
                   << " location(s) of earlier tests already ran in this process; run it alone, "
                   << "as ctest does: --gtest_filter=" << info->test_suite_name() << "." << info->name();
    }
    Base::SetUp();
  }
};

// Text of a call log entry, "Fn(a, b)", for failure messages.
std::string to_string(const qcamsim::Call& c);
std::string join(const std::vector<std::string>& items, const char* sep = "\n");

}  // namespace quorin_test
