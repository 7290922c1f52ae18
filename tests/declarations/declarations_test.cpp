// One declaration per property: for every simulated family, the API's
// "supported", the frame metadata and the camera's capabilities agree, and
// the metadata names the camera that made the frame.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "frame_meta.h"
#include "property_meta.h"
#include "qcamsdk.h"
#include "quorin_fixture.h"
#include "varox/frame.h"

namespace {

using nlohmann::json;
using qcamsim::Family;

// What a metadata value needs of the camera: any bit of each non-zero mask.
struct KeyNeed {
  const char* key;
  std::uint32_t set_functions;
  std::uint32_t features;
};
constexpr std::uint32_t kIntensifier = AC_SETFUNCTION_MCPGAIN | AC_SETFUNCTION_GATEMODE | AC_SETFUNCTION_DDGTIMES;
constexpr KeyNeed kKeyNeeds[] = {
    {"exposure_s", 0, 0},
    {"accumulation_cycle_s", 0, 0},
    {"accumulations", 0, 0},
    {"crop_mode", AC_SETFUNCTION_CROPMODE | AC_SETFUNCTION_EXTENDED_CROPMODE, 0},
    {"temperature_c", 0, 0},
    {"set_point_c", AC_SETFUNCTION_TEMPERATURE, 0},
    {"temperature_status", 0, 0},
    {"camera_model", 0, 0},
    {"hs_speed", 0, 0},
    {"vs_speed", 0, 0},
    {"preamp_gain", 0, 0},
    {"em_gain", AC_SETFUNCTION_EMCCDGAIN, 0},
    {"em_gain_mode", AC_SETFUNCTION_EMCCDGAIN, 0},
    {"em_gain_mode_name", AC_SETFUNCTION_EMCCDGAIN, 0},
    {"mcp_gain", kIntensifier, 0},
    {"mcp_gate", AC_SETFUNCTION_MCPGAIN, 0},
    {"gate_delay", kIntensifier, 0},
    {"gate_width", kIntensifier, 0},
    {"gate_mode", kIntensifier, 0},
    {"shutter", 0, AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX},
};

bool has(const QUORINCAPS& caps, const KeyNeed& n) {
  return (n.set_functions == 0 || (caps.ulSetFunctions & n.set_functions) != 0) &&
         (n.features == 0 || (caps.ulFeatures & n.features) != 0);
}

class DeclarationTest : public quorin_test::QuorinTest {
 protected:
  // One camera of the family, up, selected by `camera_id` (an index or a serial number).
  void bring_up_family(Family f, int serial, const std::string& camera_id = "0") {
    use_cameras({{f, serial}});
    configure({{"CAMERA.ID", camera_id}, {"EXPOSURE", "0.02"}});
    bring_up();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
  }
  varox::FrameMeta frame_meta() {
    varox::FrameMeta m;
    varox::detail::fill_frame_meta(cam(), 16, 8, &m);
    return m;
  }
};

class EveryFamily : public DeclarationTest, public ::testing::WithParamInterface<Family> {};

TEST_P(EveryFamily, MetadataApiAndCapabilitiesAgree) {
  const Family f = GetParam();
  bring_up_family(f, 20001);
  const QUORINCAPS& caps = qcamsim::family_model(f).caps;
  // Until the sensor is first read its temperature is unknown, not 0; the
  // periodic update reads it.
  EXPECT_TRUE(json::parse(varox::frame_meta_json(frame_meta()))["temperature_c"].is_null());
  ASSERT_FALSE(cam().camera_get_temperature());
  const varox::FrameMeta m = frame_meta();
  const json j = json::parse(varox::frame_meta_json(m));

  // The camera that made the frame.
  EXPECT_EQ(m.serial_number, "20001");
  EXPECT_EQ(j["serial_number"], "20001");
  EXPECT_EQ(m.head_model, qcamsim::family_model(f).head_model);
  EXPECT_EQ(m.camera_model, cam().camera_type_str.str());
  EXPECT_EQ(m.intensified, family_traits(cam().camera_type.load()).intensified);
  EXPECT_EQ(m.intensified, (caps.ulSetFunctions & AC_SETFUNCTION_MCPGAIN) != 0) << "an intensified camera has an MCP";

  // Each key as the camera's capabilities say; null where it lacks the feature.
  std::set<std::string> covered;
  for (const KeyNeed& n : kKeyNeeds) {
    SCOPED_TRACE(n.key);
    covered.insert(n.key);
    ASSERT_TRUE(j.contains(n.key));
    EXPECT_EQ(m.has(n.key), has(caps, n));
    EXPECT_EQ(j[n.key].is_null(), !has(caps, n)) << j[n.key];
  }
  for (const auto& [key, type] : varox::detail::declared_meta_keys()) {
    EXPECT_TRUE(covered.count(key)) << key << " has no expectation here";
    if (type == varox::MetaType::integer && m.has(key)) {
      EXPECT_TRUE(j[key].is_number_integer()) << key;
    }
  }

  // The API's "supported" (the front ends' input) is the metadata's presence.
  const varox::CameraCapabilities known = camserver::capabilities_of(cam());
  ASSERT_TRUE(known.known);
  int keyed = 0;
  for (D_fct* p : cam().properties()) {
    const varox::PropertyInfo& info = p->info();
    EXPECT_NE(*info.group, '\0') << p->name() << " is not declared";
    json api;
    camserver::add_property_meta(api, *p, known);
    ASSERT_TRUE(api.contains("supported")) << p->name();
    if (info.meta == varox::MetaType::none) continue;
    ++keyed;
    EXPECT_EQ(api["supported"].get<bool>(), m.has(info.key)) << p->name() << " / " << info.key;
  }
  EXPECT_GT(keyed, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, EveryFamily, ::testing::ValuesIn(qcamsim::families()), [](const auto& info) {
  std::string n = qcamsim::family_name(info.param);
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
});

// Every declaration names a property, of the camera object and of the camera
// base; the speed and gain tables made at bring-up are declared too.
TEST_F(DeclarationTest, EveryDeclarationNamesAPropertyAndEveryPropertyIsDeclared) {
  EXPECT_TRUE(varox::declare_properties(cam(), EqFctQuorin::declarations()).empty());
  EXPECT_TRUE(varox::declare_properties(cam(), bcam_base::host_property_declarations()).empty());
  bring_up_family(Family::exa_ultra, 10001);
  ASSERT_NE(property("HS0"), nullptr);
  for (D_fct* p : cam().properties()) EXPECT_NE(*p->info().group, '\0') << p->name() << " is not declared";
}

// Chosen by serial number, the camera's serial is the configured number.
TEST_F(DeclarationTest, SerialNumberOfACameraChosenBySerial) {
  use_cameras({{Family::dune, 20001}, {Family::exa, 20002}});
  configure({{"CAMERA.ID", "20002"}});
  bring_up();
  ASSERT_TRUE(is_up()) << quorin_test::join(lines());
  EXPECT_EQ(frame_meta().serial_number, "20002");
}

// A float setting goes into metadata as the shortest decimal that reads back
// to the value in force, not as the float's binary expansion.
TEST_F(DeclarationTest, FloatSettingsAsTheirShortestDecimal) {
  bring_up_family(Family::exa_ultra, 10001);
  for (double v : {0.02, 0.001, 0.3, 1.5e-5, 600.0, 0.1}) {
    cam().exposure_.set_value(static_cast<float>(v));
    const json j = json::parse(varox::frame_meta_json(frame_meta()));
    EXPECT_EQ(j["exposure_s"].get<double>(), v);
    EXPECT_EQ(j["exposure_s"].dump(), json(v).dump());
  }
}

}  // namespace

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each family of the simulator's table is a family of the plug-in (by the
// code its model reports) and has its row in the simulator's documentation.
TEST(FamilyTable, EveryFamilyIsInTheSimulatorThePlugInAndTheDocs) {
  const std::string docs = read_text(std::string(SOURCE_DIR) + "/docs/simulator.md");
  ASSERT_FALSE(docs.empty());
  std::set<int> camera_types;
  for (Family f : qcamsim::families()) {
    const std::string name = qcamsim::family_name(f);
    SCOPED_TRACE(name);
    const std::uint32_t code = qcamsim::family_model(f).caps.ulCameraType;
    const int type = to_camera_type(code);
    ASSERT_NE(type, CAMERA_QUORIN_UNSUPPORTED) << "code " << code;
    camera_types.insert(type);
    EXPECT_NE(docs.find("| " + name + " | " + std::to_string(code) + " |"), std::string::npos)
        << "docs/simulator.md has no row for it (cmake --build <build> --target simulator_doc)";
  }
  EXPECT_EQ(camera_types.size(), std::size(known_camera_types)) << "every family of the plug-in is simulated";
}

}  // namespace
