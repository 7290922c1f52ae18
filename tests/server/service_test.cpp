// The service under every front end, driven directly (no HTTP): listings,
// reads, writes on behalf of a client with their refusals, the write
// refusal at shutdown, and change notifications.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "plain_location.h"
#include "property_json.h"
#include "service.h"
#include "varox/camera_server.h"
#include "varox/printing.h"
#include "varox/properties.h"
#include "varox/property_info.h"

using camserver::Answer;
using camserver::Client;
using camserver::Service;
using camserver::Status;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// A location with one property of each kind a client writes.
class KindsLocation : public test_support::PlainLocation {
 public:
  KindsLocation() : PlainLocation("LOC1") {}

  D_cam_param_int binning{"HBIN horizontal binning", 1, 64, this};
  D_cam_param_float exposure{"EXPOSURE exposure in s", 0.0f, 600.0f, this};
  D_cam_param_iiii shutter{"SHUTTER mode, type, closing, opening", 0, 0, 0, 0, 1, 1, 100, 100, this};
  D_int scale_on{"SCALE.X.ON scale valid", this};
  D_float scale{"SCALE.X scale", this};
  D_string model{"MODEL head model", this};
  D_cam_param_int_const counter{"FRAME.COUNTER images", this};
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { srv_.add_location(&loc_); }
  void TearDown() override { srv_.remove_location(&loc_); }

  Answer write(const std::string& prop, const json& v) { return service_.write("LOC1", prop, v, client_); }

  varox::Server srv_;
  KindsLocation loc_;
  Service service_{srv_};
  Client client_{"test", "10.0.0.7:4242"};
};

TEST_F(ServiceTest, ListsDescribesAndReads) {
  Answer list = service_.locations();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value, json::parse(R"([{"name": "LOC1", "fct_code": 900, "online": false}])"));

  Answer d = service_.describe("LOC1");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.value["properties"].size(), loc_.properties().size());
  EXPECT_EQ(d.value["properties"][0], json::parse(R"({"name": "HBIN", "description": "horizontal binning",
                                                       "kind": "cam_param_int", "writable": true})"));
  EXPECT_FALSE(d.value["properties"].back()["writable"].get<bool>());

  loc_.exposure.set_value(0.25f);
  Answer p = service_.property("LOC1", "EXPOSURE");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value["value"], 0.25);
  EXPECT_EQ(p.value["max"], 600.0);
  EXPECT_EQ(service_.properties("LOC1").value.size(), loc_.properties().size());

  const struct {
    Answer a;
    const char* text;
  } missing[] = {
      {service_.describe("NOPE"), "no location NOPE"},
      {service_.properties("NOPE"), "no location NOPE"},
      {service_.property("LOC1", "NOPE"), "LOC1 has no property NOPE"},
      {service_.write("LOC1", "NOPE", 1, client_), "LOC1 has no property NOPE"},
  };
  for (const auto& m : missing) {
    EXPECT_EQ(m.a.status, Status::not_found);
    EXPECT_EQ(m.a.error, m.text);
  }
  camserver::ImageAnswer img = service_.image("LOC1", std::nullopt);
  EXPECT_EQ(img.status, Status::not_found);
  EXPECT_EQ(img.error, "LOC1 is not a camera location");
}

// A camera's reading (a keyed value it reports, not a setting) that it has
// not given yet is null, not its initial 0; once given, 0 included, it is
// the value. Readings without a key (an image rate) keep their number.
TEST(ServiceReadings, AReadingNotGivenYetIsNull) {
  static constexpr varox::PropertyDeclaration kDeclared[] = {
      {"TEMP.RB", {"°C", "cooling", false, 0, 0, "temperature_c", varox::MetaType::number}},
      {"TEMP.SET", {"°C", "cooling", true, 0, 0, "set_point_c", varox::MetaType::number}}};
  struct Readings : test_support::PlainLocation {
    Readings() : PlainLocation("LOC1") { varox::declare_properties(*this, kDeclared); }
    D_cam_param_float_const temperature{"TEMP.RB temperature read back value", this};
    D_cam_param_float set_point{"TEMP.SET set point", -100.0f, 30.0f, this};
    D_cam_param_float_const rate{"IMAGE.RATE image rate in Hz", this};
  } loc;
  varox::Server srv;
  srv.add_location(&loc);
  Service service{srv};
  auto value = [&](const char* name) { return service.property("LOC1", name).value["value"]; };
  EXPECT_TRUE(value("TEMP.RB").is_null());
  EXPECT_EQ(value("TEMP.SET"), 0.0) << "a setting is what it holds";
  EXPECT_EQ(value("IMAGE.RATE"), 0.0);
  loc.temperature.set_value(0.0f);
  EXPECT_EQ(value("TEMP.RB"), 0.0);
  loc.temperature.set_value(-4.5f);
  EXPECT_EQ(value("TEMP.RB"), -4.5);
  srv.remove_location(&loc);
}

// The property decides what it takes; every refusal has one text naming the
// property once, whichever way the value came.
TEST_F(ServiceTest, WritesAreCheckedByThePropertyWithOneTextPerRefusal) {
  const struct {
    const char* prop;
    json value;
    Status status;
    const char* error;
  } refused[] = {
      {"EXPOSURE", 600.0001, Status::invalid, "EXPOSURE: 600.0001 is out of bounds [0.0, 600.0]"},
      {"EXPOSURE", -0.5, Status::invalid, "EXPOSURE: -0.5 is out of bounds [0.0, 600.0]"},
      {"EXPOSURE", "fast", Status::invalid, "EXPOSURE takes a number, not a string"},
      {"EXPOSURE", json::array({0.1}), Status::invalid, "EXPOSURE takes a number, not an array"},
      {"EXPOSURE", nullptr, Status::invalid, "EXPOSURE takes a number, not null"},
      {"EXPOSURE", json::object(), Status::invalid, "EXPOSURE cannot take an object"},
      {"HBIN", 65, Status::invalid, "HBIN: 65 is out of bounds [1, 64]"},
      {"HBIN", 64.5, Status::invalid, "HBIN: 64.5 is out of bounds [1, 64]"},
      {"HBIN", 2.5, Status::invalid, "HBIN takes an integer, not 2.5"},
      {"HBIN", 18446744073709551615ull, Status::invalid, "HBIN: 18446744073709551615 is out of bounds [1, 64]"},
      {"SCALE.X.ON", 5000000000LL, Status::invalid,
       "SCALE.X.ON: 5000000000 is out of bounds [-2147483648, 2147483647]"},
      {"SCALE.X", 1e300, Status::invalid, "SCALE.X: 1e+300 is out of bounds [-3.4028235e+38, 3.4028235e+38]"},
      {"SHUTTER", json::array({1, 0, 10}), Status::invalid,
       "SHUTTER takes an array of four integers, not an array of 3"},
      {"SHUTTER", json::array({1, 0, 10, 1.5}), Status::invalid, "SHUTTER takes four integers; element 4 is 1.5"},
      {"SHUTTER", json::array({1, 9, 10, 10}), Status::invalid, "SHUTTER: element 2 (9) is out of bounds [0, 1]"},
      {"EXPOSURE", true, Status::invalid, "EXPOSURE takes a number, not a boolean"},
      {"HBIN", true, Status::invalid, "HBIN takes a number, not a boolean"},
      {"SCALE.X.ON", false, Status::invalid, "SCALE.X.ON takes a number, not a boolean"},
      {"MODEL", true, Status::invalid, "MODEL takes a string, not a boolean"},
      {"MODEL", 12, Status::invalid, "MODEL takes a string, not a number"},
      {"MODEL", std::string("\xff\xfe"), Status::invalid, "MODEL takes text in UTF-8"},
      {"FRAME.COUNTER", 3, Status::forbidden, "FRAME.COUNTER is read-only"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.prop) + " " + c.value.dump(-1, ' ', false, json::error_handler_t::replace));
    Answer a = write(c.prop, c.value);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_FALSE(loc_.binning.changed);
  EXPECT_FALSE(loc_.exposure.changed);
  EXPECT_FALSE(loc_.shutter.changed);

  // set() of the property refuses with the same code and text as the check.
  EqData in, out;
  in.set(600.0001);
  loc_.exposure.set(nullptr, &in, &out, &loc_);
  EXPECT_EQ(out.error(), out_of_range);
  EXPECT_EQ(out.error_text(), "EXPOSURE: 600.0001 is out of bounds [0.0, 600.0]");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    in.set(bad);
    EXPECT_EQ(loc_.binning.check_write(in, nullptr), out_of_range);
    EXPECT_EQ(loc_.scale.check_write(in, nullptr), out_of_range);
  }
}

// Conversions the client-write rules prescribe are kept: doubles rounded to
// float (a value that rounds onto the bound is the bound), integral numbers
// into integer parameters, fractions into a plain integer
// truncated toward zero.
TEST_F(ServiceTest, AcceptedWritesKeepThePrescribedConversionsAndAreLogged) {
  varox::LineCapture lines;
  const struct {
    const char* prop;
    json value;
    json requested_or_value;
  } accepted[] = {
      {"EXPOSURE", 600.00001, 600.0},
      {"EXPOSURE", 0.1, 0.1},
      {"EXPOSURE", 2, 2.0},
      {"HBIN", 4.0, 4},
      {"SCALE.X.ON", 2.9, 2},
      {"SCALE.X.ON", -2.9, -2},
      {"SHUTTER", json::array({1, 0, 20, 30}), json::array({1, 0, 20, 30})},
      {"MODEL", "head \"7\"", "head \"7\""},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(std::string(c.prop) + " " + c.value.dump(-1, ' ', false, json::error_handler_t::replace));
    Answer a = write(c.prop, c.value);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.value.contains("requested") ? a.value["requested"] : a.value["value"], c.requested_or_value);
  }
  EXPECT_TRUE(lines.contains("SCALE.X.ON changed from 2 to -2 by test@10.0.0.7:4242")) << ::testing::PrintToString(lines.texts());
  EXPECT_TRUE(lines.contains("MODEL changed from \"\" to \"head \\\"7\\\"\" by test@10.0.0.7:4242"));
}

// Several properties in one write: all are checked before any is written;
// one refusal (a bound, a kind, a read-only or unknown name) leaves every
// property as it was and names each refusal.
TEST_F(ServiceTest, WriteOfSeveralPropertiesIsAllOrNothing) {
  varox::LineCapture quiet;
  loc_.binning.set_value(2);
  loc_.binning.reset_new_val();
  const struct {
    json body;
    Status status;
    const char* error;
  } refused[] = {
      {json{{"HBIN", 4}, {"EXPOSURE", 601.0}}, Status::invalid,
       "EXPOSURE: 601.0 is out of bounds [0.0, 600.0] (nothing written)"},
      {json{{"HBIN", 65}, {"EXPOSURE", "x"}}, Status::invalid,
       "EXPOSURE takes a number, not a string; HBIN: 65 is out of bounds [1, 64]"},
      {json{{"HBIN", 4}, {"FRAME.COUNTER", 1}}, Status::forbidden, "FRAME.COUNTER is read-only"},
      {json{{"HBIN", 4}, {"NOPE", 1}}, Status::not_found, "LOC1 has no property NOPE"},
      {json::object(), Status::invalid, "naming at least one property"},
      {json::array({1, 2}), Status::invalid, "naming at least one property"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    Answer a = service_.write_many("LOC1", c.body, client_);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.error, HasSubstr(c.error));
    EXPECT_EQ(loc_.binning.new_val.load(), 2);
    EXPECT_FALSE(loc_.binning.changed);
    EXPECT_FALSE(loc_.exposure.changed);
  }

  Answer ok = service_.write_many("LOC1", json{{"HBIN", 8}, {"EXPOSURE", 0.5}, {"SCALE.X.ON", 1}}, client_);
  ASSERT_TRUE(ok.ok()) << ok.error;
  ASSERT_EQ(ok.value.size(), 3u);
  EXPECT_EQ(ok.value[0]["name"], "EXPOSURE");
  EXPECT_EQ(ok.value[0]["requested"], 0.5);
  EXPECT_EQ(ok.value[1]["requested"], 8);
  EXPECT_EQ(ok.value[2]["value"], 1);  // a plain property takes the value at once
  EXPECT_EQ(loc_.binning.new_val.load(), 8);
  EXPECT_TRUE(loc_.exposure.changed);

  service_.refuse_writes("the server is shutting down");
  EXPECT_EQ(service_.write_many("LOC1", json{{"HBIN", 3}}, client_).status, Status::unavailable);
  EXPECT_EQ(service_.write_many("NOPE", json{{"HBIN", 3}}, client_).status, Status::unavailable);
}

TEST_F(ServiceTest, RefusedWritesWhileShuttingDownAndClientTextMadeSafe) {
  service_.refuse_writes("the server is shutting down");
  EXPECT_EQ(service_.write_refusal(), "the server is shutting down");
  Answer a = write("HBIN", 2);
  EXPECT_EQ(a.status, Status::unavailable);
  EXPECT_EQ(a.error, "the server is shutting down");
  EXPECT_FALSE(loc_.binning.changed);
  EXPECT_TRUE(service_.property("LOC1", "HBIN").ok());  // reads go on

  // A front end's client text with a line break cannot forge a log line.
  Service other(srv_);
  varox::LineCapture lines;
  ASSERT_TRUE(other.write("LOC1", "HBIN", 3, Client{"tango", "dev\nLOC1 HBIN changed"}).ok());
  for (const std::string& t : lines.texts()) EXPECT_EQ(t.find('\n'), std::string::npos) << t;
  EXPECT_TRUE(lines.contains("HBIN changed from 0 to 3 by tango@dev\\x0ALOC1 HBIN changed"))
      << ::testing::PrintToString(lines.texts());
}

// What a front end subscribing through the service sees of a client write:
// the write with its client, the value put in force, a withdrawal and a
// printed line, in order; a subscriber that does not keep up is told how
// many it lost.
TEST_F(ServiceTest, SubscribersSeeWhatAClientWriteCausesInOrder) {
  varox::LineCapture quiet;
  EXPECT_EQ(service_.subscribe("NOPE"), nullptr);
  auto sub = service_.subscribe("LOC1");
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(write("HBIN", 4).ok());
  loc_.binning.set_value(4);  // the camera puts the request in force
  ASSERT_TRUE(write("HBIN", 8).ok());
  loc_.binning.reset_new_val();  // and withdraws the next one
  varox::printtostderr("LOC1", "binning applied");

  std::vector<varox::ChangeEvent> seen;
  for (auto b = sub->take(0); !b.events.empty(); b = sub->take(0))
    for (auto& e : b.events) seen.push_back(std::move(e));
  using K = varox::ChangeKind;
  const std::vector<std::pair<K, std::string>> want = {
      {K::write, "4"}, {K::line, ""}, {K::in_force, "4"}, {K::write, "8"}, {K::line, ""}, {K::withdrawn, "4"},
      {K::line, "binning applied"}};
  std::vector<std::pair<K, std::string>> got;
  for (const auto& e : seen) {
    if (e.property == "HBIN" || e.kind == K::line)
      got.emplace_back(e.kind, e.kind == K::line ? (e.text == "binning applied" ? e.text : "") : e.text);
    if (e.kind == K::write) {
      EXPECT_EQ(e.client, "test@10.0.0.7:4242");
    }
  }
  EXPECT_EQ(got, want) << [&] {
    std::string all;
    for (const auto& e : seen) all += std::string(varox::change_kind_name(e.kind)) + " " + e.property + " " + e.text + "\n";
    return all;
  }();

  auto slow = service_.subscribe("LOC1", 2);
  for (int v = 1; v <= 5; ++v) ASSERT_TRUE(write("HBIN", v).ok());
  auto b = slow->take(0);
  EXPECT_EQ(b.events.size(), 2u);
  EXPECT_GT(b.lost, 0u);

  service_.stop();
  EXPECT_TRUE(sub->take(0).closed);
  EXPECT_TRUE(service_.subscribe("LOC1")->take(0).closed);
}

}  // namespace
