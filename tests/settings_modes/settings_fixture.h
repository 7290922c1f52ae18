// Helpers for the setter tests: a location attached to one simulated camera
// without bring-up, so that every setter's once-only flag is still set and
// the call log holds only what a test does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quorin_fixture.h"

namespace settings_test {

using qcamsim::Family;

// The family name as a test name part ("exa-ultra" -> "exa_ultra").
inline std::string family_label(Family f) {
  std::string label = qcamsim::family_name(f);
  std::replace(label.begin(), label.end(), '-', '_');
  return label;
}

// The plug-in's traits of a simulated family (by the code its model reports).
inline const FamilyTraits& traits_of(Family f) {
  return family_traits(to_camera_type(qcamsim::family_model(f).caps.ulCameraType));
}

// printf into a std::string.
template <class... A>
std::string fmt(const char* f, A... a) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

class SettingsTest : public quorin_test::QuorinTest {
 protected:
  // Fresh simulator with one camera of the family; the location selects and
  // initialises it and reads its capabilities (camera_init), no setter runs.
  void attach(Family f, int serial = 30001) {
    use_cameras({{f, serial}});
    ASSERT_FALSE(cam().camera_init()) << quorin_test::join(lines());
    ASSERT_NE(cam().caps, nullptr);
    clear_lines();
    clear_sdk_calls();
  }

  // Starts an acquisition that does not end by itself (the camera reports
  // "acquiring" until it is aborted).
  void start_running() {
    qcamsim::set_stuck(0, true);
    ASSERT_EQ(StartAcquisition(), unsigned{QCAM_SUCCESS});
    int status = 0;
    ASSERT_EQ(GetStatus(&status), unsigned{QCAM_SUCCESS});
    ASSERT_EQ(status, QCAM_ACQUIRING);
    clear_sdk_calls();
  }
  static int camera_status_now() {
    int status = 0;
    GetStatus(&status);
    return status;
  }

  // Arguments of every call of one SDK function, in order.
  static std::vector<std::vector<std::string>> args_of(const std::string& function) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : sdk_calls_of(function)) out.push_back(c.args);
    return out;
  }
  static std::string log_text() {
    std::vector<std::string> items;
    for (auto& c : sdk_calls()) items.push_back(quorin_test::to_string(c));
    return quorin_test::join(items);
  }
  std::string lines_text() const { return quorin_test::join(lines()); }

  // The request of a property is withdrawn: it equals the value in force and
  // its changed flag is clear.
  template <class P>
  static void expect_withdrawn(const P& p) {
    EXPECT_TRUE(p.new_val.load() == p.value()) << "request still differs from the value in force";
    EXPECT_FALSE(p.changed.load()) << "changed flag still set";
  }
  template <class P>
  static void expect_pending(const P& p) {
    EXPECT_TRUE(!(p.new_val.load() == p.value()) || p.changed.load()) << "no request pending";
  }
  // Value in force and request both v, flag clear.
  template <class P, class V>
  static void expect_settled(const P& p, V v) {
    EXPECT_EQ(p.value(), v);
    expect_withdrawn(p);
  }
};

}  // namespace settings_test
