// The device's state and quality rules know the camera's values by the keys
// the camera class declares them with: each key they use finds a property of
// a camera location, and each name they use is one of the camera base's.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "camera_device.h"
#include "quality.h"
#include "quorin_fixture.h"
#include "state.h"

namespace {

class TangoKeysTest : public quorin_test::QuorinTest {};

TEST_F(TangoKeysTest, EveryValueTheRulesUseIsAPropertyOfTheLocation) {
  std::set<std::string> host;
  for (const varox::PropertyDeclaration& d : bcam_base::host_property_declarations()) host.emplace(d.name);
  std::vector<std::string> ids = camtango::state_properties();
  const std::vector<std::string>& quality = camtango::quality_properties();
  ids.insert(ids.end(), quality.begin(), quality.end());
  ids.insert(ids.end(), {camtango::kTemperatureKey, camtango::kExposureKey});
  for (const std::string& id : ids) {
    const std::string keyed = varox::name_with_key(cam(), id);
    if (keyed.empty())
      EXPECT_TRUE(host.count(id) && property(id)) << id << " is neither a declared key nor a camera base property";
    else
      EXPECT_NE(property(keyed), nullptr) << id;
  }
}

}  // namespace
