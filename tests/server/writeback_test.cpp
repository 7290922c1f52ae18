// The configuration written back at the stop: client requests that a camera
// parameter has not applied yet replace the values in force.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varox/config.h"
#include "varox/properties.h"
#include "writeback.h"

namespace {

class ParamLocation : public EqFct {
 public:
  int fct_code() override { return 1; }
  void update() override {}
  void online() override {}

  D_cam_param_int hbin{"HBIN horizontal binning", 1, 64, this};
  D_cam_param_float exposure{"EXPOSURE exposure in sec", 0.0f, 10.0f, this};
  D_cam_param_iiii shutter{"SHUTTER shutter parameters", 0, 0, 0, 0, 1, 5, 1000, 1000, this};
  D_int start{"START acquisition on(1) off(0)", this};
};

TEST(WriteBack, PendingRequestsReplaceValuesInForceOfTheirLocationOnly) {
  ParamLocation a, b;
  a.set_name("CAM1");
  b.set_name("CAM2");
  for (ParamLocation* l : {&a, &b}) {
    l->hbin.set_value(2);
    l->exposure.set_value(0.05f);
    IIII s{1, 0, 10, 10};
    l->shutter.set_value(&s);
    l->start.set_value(1);
    l->hbin.reset_new_val();
    l->exposure.reset_new_val();
    l->shutter.reset_new_val();
  }
  const std::string text = varox::config::write_file({{"port", "0"}}, {&a, &b});
  ASSERT_THAT(text, ::testing::HasSubstr("EXPOSURE = 5.000000e-02\n"));

  std::vector<std::pair<std::string, std::vector<D_fct*>>> props = {{"CAM1", a.properties()},
                                                                    {"CAM2", b.properties()}};
  // Nothing pending: the text stays as it is.
  EXPECT_EQ(camserver::with_pending_requests(text, props), text);

  // Requests of CAM1 only; the same value requested again with the flag raised counts too.
  a.exposure.new_val = 0.25f;
  a.exposure.changed = true;
  IIII s{1, 2, 30, 40};
  a.shutter.new_val = s;
  a.hbin.new_val = 2;
  a.hbin.changed = true;
  std::string out = camserver::with_pending_requests(text, props);

  auto section = [&](const std::string& t, const std::string& name) {
    auto from = t.find("[" + name + "]");
    auto to = t.find("\n[", from + 1);
    return t.substr(from, to == std::string::npos ? std::string::npos : to - from);
  };
  EXPECT_THAT(section(out, "CAM1"), ::testing::HasSubstr("\nEXPOSURE = 2.500000e-01\n"));
  EXPECT_THAT(section(out, "CAM1"), ::testing::HasSubstr("\nSHUTTER = 1 2 30 40\n"));
  EXPECT_THAT(section(out, "CAM1"), ::testing::HasSubstr("\nHBIN = 2\n"));
  EXPECT_EQ(section(out, "CAM2"), section(text, "CAM2"));
  EXPECT_EQ(section(out, "server"), section(text, "server"));

  // The result is a configuration the parser reads back with the requests.
  varox::config::File f = varox::config::parse_text(out, "written.conf");
  ASSERT_EQ(f.locations.size(), 2u);
  ASSERT_NE(f.locations[0].find("EXPOSURE"), nullptr);
  EXPECT_EQ(f.locations[0].find("EXPOSURE")->value, "2.500000e-01");
  EXPECT_EQ(f.locations[1].find("EXPOSURE")->value, "5.000000e-02");
}

}  // namespace
