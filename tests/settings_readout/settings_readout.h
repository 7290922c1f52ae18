// Helpers for the readout, intensifier and thermal setter tests: a location
// attached to one simulated camera without running bring-up, so that each
// setter can be called on its own, and dynamic speed/gain lists built by hand.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quorin_fixture.h"

namespace settings_readout {

// Camera family -> the location's camera type: the plug-in's family row of
// the code the simulated model reports.
inline int camera_type_of(qcamsim::Family f) { return to_camera_type(qcamsim::family_model(f).caps.ulCameraType); }

class SettingsTest : public quorin_test::QuorinTest {
 protected:
  // A fresh simulator with one camera of the family (model data changed by
  // `tweak` first), selected and initialised through the SDK; the location
  // gets its capability record and camera type as bring-up would leave them.
  // The call log and the captured lines start empty.
  void attach(qcamsim::Family f, const std::function<void(qcamsim::Model&)>& tweak = {}) {
    use_cameras({{f, 30001}});
    if (tweak) tweak(qcamsim::model(0));
    int32_t handle = 0;
    ASSERT_EQ(GetCameraHandle(0, &handle), QCAM_SUCCESS);
    ASSERT_EQ(SetCurrentCamera(handle), QCAM_SUCCESS);
    ASSERT_EQ(Initialize("/usr/local/etc/quorin"), QCAM_SUCCESS);
    std::free(cam().caps);
    cam().caps = static_cast<QUORINCAPS*>(std::calloc(1, sizeof(QUORINCAPS)));
    cam().caps->ulSize = sizeof(QUORINCAPS);
    ASSERT_EQ(GetCapabilities(cam().caps), QCAM_SUCCESS);
    cam().camera_type = camera_type_of(f);
    cam().sdk_ret = QCAM_SUCCESS;
    clear_sdk_calls();
    clear_lines();
  }

  // The single call of `function` in the log, as "a, b, c"; fails when it
  // was not called exactly once.
  static std::string args_of_only(const std::string& function) {
    auto c = sdk_calls_of(function);
    EXPECT_EQ(c.size(), 1u) << function << "\n" << quorin_test::join(sdk_names());
    if (c.size() != 1) return "<" + std::to_string(c.size()) + " calls>";
    return quorin_test::join(c[0].args, ", ");
  }


 public:
  enum class List { hs, vs, preamp };

 protected:
  // A speed or gain list of the given values as bring-up builds it: one
  // dynamic property per value (null where `missing` is set), the count and
  // the bounds 0 .. count-1 of the index property.
  void make_list(List which, const std::vector<float>& values, const std::vector<int>& missing = {}) {
    auto& c = cam();
    D_cam_param_float_const** table = which == List::hs   ? c.speeds_hs_
                                      : which == List::vs ? c.speeds_vs_
                                                          : c.preamp_gain_;
    D_cam_param_int_const& count = which == List::hs   ? c.n_hs_
                                   : which == List::vs ? c.n_vs_
                                                       : c.n_preamp_gain_;
    D_cam_param_int& cur = which == List::hs   ? c.current_hs_
                           : which == List::vs ? c.current_vs_
                                               : c.current_preamp_gain_;
    const char* fmt = which == List::hs   ? "HS%d Horizontal speed MHz %d"
                      : which == List::vs ? "VS%d Vertical speed us/pix %d"
                                          : "PREAMGAIN%d preamplifier gain %d";
    int n = static_cast<int>(values.size());
    for (int i = 0; i < n; ++i) {
      bool skip = false;
      for (int m : missing) skip = skip || m == i;
      if (skip) continue;
      char name[80];
      std::snprintf(name, sizeof name, fmt, i, i);
      table[i] = new D_cam_param_float_const(name, &c);
      table[i]->set_value(values[i]);
    }
    count.set_value(n);
    cur.set_min(0);
    cur.set_max(n - 1);
  }
};

}  // namespace settings_readout
