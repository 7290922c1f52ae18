// The readings the server keeps per camera location: the ring that holds
// them, and GET /api/locations/{loc}/history of a running camserver.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "history.h"
#include "server_process.h"
#include "test_config.h"

using nlohmann::json;
using namespace servertest;

namespace {

// Checks the sample ring first by itself and then through HTTP. The tests of SeriesHistory and
// history_capacity call the code directly with hand-picked times, so they can expect exact
// results. The HistoryRouteTest tests each start a camserver process of their own and poll it
// until it has data, so they check order, spacing and status instead of exact times. Both halves
// rely on the same JSON shape: one time array and, under series, an array per name whose entries
// line up with it by index.
TEST(SeriesHistory, KeepsTheNewestSamplesOldestFirst) {
  camserver::SeriesHistory h({"A", "B"}, 3);
  EXPECT_EQ(h.to_json(), (json{{"time", json::array()}, {"series", {{"A", json::array()}, {"B", json::array()}}}}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Five samples go into a ring of three, so those at 100 and 200 drop out. A keeps 3 * 1.5 = 4.5,
  // then 6.0 and 7.5; the NaN at t = 4 lands in the middle of what B keeps.
  for (int t = 1; t <= 5; ++t) h.add(t * 100, {t * 1.5, t == 4 ? nan : -t});
  EXPECT_EQ(h.size(), 3u);
  const json j = h.to_json();
  EXPECT_EQ(j["time"], (json{300, 400, 500}));
  EXPECT_EQ(j["series"]["A"], (json{4.5, 6.0, 7.5}));
  EXPECT_EQ(j["series"]["B"], (json{-3.0, nullptr, -5.0})) << "a reading that is no number is null";
}

TEST(SeriesHistory, AfterGivesOnlyNewerSamples) {
  camserver::SeriesHistory h({"A"}, 10);
  for (int t = 1; t <= 4; ++t) h.add(t, {static_cast<double>(t)});
  const struct {
    std::int64_t after;
    json times;
  } cases[] = {{0, {1, 2, 3, 4}}, {2, {3, 4}}, {4, json::array()}, {99, json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const json j = h.to_json(c.after);
    EXPECT_EQ(j["time"], c.times);
    EXPECT_EQ(j["series"]["A"].size(), c.times.size());
  }
  EXPECT_EQ(h.to_json()["time"].size(), 4u) << "without after: everything held";
}

TEST(SeriesHistory, CapacityIsAnHourAtThePeriodWithinBounds) {
  using camserver::HistoryOptions;
  // An hour is 3600000 ms, so a period of 500 gives 7200 samples. A period of 1 would give 3600000
  // and is cut to the maximum, 0 must give the maximum instead of a division by zero, and 600000
  // would give only 6 and is raised to the minimum.
  const struct {
    std::int64_t period_ms;
    std::size_t samples;
  } cases[] = {{1000, 3600}, {500, 7200}, {3000, 1200}, {1, HistoryOptions::kMaxSamples},
               {0, HistoryOptions::kMaxSamples}, {600000, HistoryOptions::kMinSamples}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period_ms);
    EXPECT_EQ(camserver::history_capacity(HistoryOptions{c.period_ms}), c.samples);
  }
}

class HistoryRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("camserver.conf", config_text());
    server_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"--config", dir_.file("camserver.conf")},
                                              ServerProcess::default_env(100));
    port_ = server_->wait_for_port();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use cli_ without
    // checking that it was created.
    ASSERT_GT(port_, 0) << server_->err();
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli_->set_read_timeout(10, 0);
  }

  json history(const std::string& query = "") {
    auto r = cli_->Get(("/api/locations/CAM1/history" + query).c_str());
    EXPECT_TRUE(r);
    // A failed request is recorded above and gives a null value. wait_samples copes with that:
    // indexing a null json makes empty entries, the loop over them counts nothing, and it tries
    // again.
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  // Waits until the history holds at least `n` samples with a temperature.
  json wait_samples(std::size_t n) {
    json h;
    // Up to 3000 reads with a short pause between them. Samples taken before the sensor has a
    // reading hold null and do not count, so the history returned may be longer than `n`.
    for (int i = 0; i < 3000; ++i) {
      h = history();
      std::size_t temps = 0;
      for (const json& v : h["series"]["TEMP.RB"]) temps += v.is_number() ? 1 : 0;
      if (temps >= n) return h;
      pause_ms(5);
    }
    ADD_FAILURE() << "fewer than " << n << " samples: " << h.dump();
    return h;
  }

  // Members are destroyed in reverse order: the client goes first, then the server process, and
  // the directory it works in last.
  ScratchDir dir_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(HistoryRouteTest, ServesTheSampledReadingsInOrder) {
  const json h = wait_samples(5);
  EXPECT_EQ(h["location"], "CAM1");
  EXPECT_EQ(h["period_ms"], 1000);
  EXPECT_EQ(h["capacity"], 3600);
  EXPECT_EQ(h["units"], (json{{"TEMP.RB", "°C"}, {"TEMP.SET", "°C"}, {"IMAGE.RATE", "Hz"}}));
  const json& t = h["time"];
  for (const char* name : {"TEMP.RB", "TEMP.SET", "IMAGE.RATE"}) EXPECT_EQ(h["series"][name].size(), t.size()) << name;
  // Strictly increasing, not just sorted: if two samples shared a time, a client that asks for
  // what came after that time could miss the second.
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].get<std::int64_t>(), t[i].get<std::int64_t>());
  EXPECT_LE(t.back().get<std::int64_t>(), h["now"].get<std::int64_t>());
  // one sample per update period of the (fast) server clock: whole seconds apart, about
  const std::int64_t span = t.back().get<std::int64_t>() - t.front().get<std::int64_t>();
  // Five samples have four gaps, so the span must reach 4 * 900 = 3600 ms where exact seconds
  // would give 4000. The tenth allowed is for jitter in the sampling.
  EXPECT_GE(span, static_cast<std::int64_t>(t.size() - 1) * 900);
  // the set point is the configured one; the sensor reads a temperature
  EXPECT_EQ(h["series"]["TEMP.SET"].back(), -60.0);
  EXPECT_TRUE(h["series"]["TEMP.RB"].back().is_number());

  // after= the newest time gives nothing older; a later read has the new samples only
  const std::int64_t last = t.back().get<std::int64_t>();
  json later;
  // Directly after the first read there may be no newer sample yet, and an empty answer is then
  // correct, so the loop asks again until one appears.
  for (int i = 0; i < 3000; ++i) {
    later = history("?after=" + std::to_string(last));
    if (!later["time"].empty()) break;
    pause_ms(5);
  }
  // Without this check the loop below would pass on an empty array and prove nothing.
  ASSERT_FALSE(later["time"].empty());
  for (const json& v : later["time"]) EXPECT_GT(v.get<std::int64_t>(), last);
  EXPECT_EQ(later["series"]["TEMP.RB"].size(), later["time"].size());
}

TEST_F(HistoryRouteTest, RefusesWhatItCannotServe) {
  // Text that is no number and a negative number get the same 400. The last row uses a path that
  // is served otherwise, so its 403 can come only from the Host header, which replaces the one the
  // client would send.
  const struct {
    std::string path;
    httplib::Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"/api/locations/NOPE/history", {}, 404, "no location NOPE"},
      {"/api/locations/CAM1/history?after=soon", {}, 400, "after must be a time"},
      {"/api/locations/CAM1/history?after=-5", {}, 400, "after must be a time"},
      {"/api/locations/CAM1/history", {{"Host", "evil.example"}}, 403, "Host header not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = cli_->Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(json::parse(r->body).value("error", "").find(c.error), std::string::npos) << r->body;
  }
}

// Units and the camera's capabilities in the property descriptions.
TEST_F(HistoryRouteTest, PropertiesTellUnitAndWhetherTheCameraHasTheFeature) {
  json list;
  // The descriptions may lack "supported" at first, so the test polls until at least one property
  // carries it. Judging the table earlier would fail on a server that is merely still starting.
  for (int i = 0; i < 3000; ++i) {
    auto r = cli_->Get("/api/locations/CAM1/properties");
    ASSERT_TRUE(r);
    list = json::parse(r->body);
    bool known = false;
    for (const json& p : list) known = known || p.contains("supported");
    if (known) break;
    pause_ms(5);
  }
  std::map<std::string, json> by_name;
  for (const json& p : list) by_name[p["name"].get<std::string>()] = p;
  // the simulated exa-ultra: an EMCCD with shutter and high capacity mode, no intensifier
  const struct {
    const char* name;
    bool supported;
    const char* unit;
  } cases[] = {{"EXPOSURE", true, "s"},      {"TEMP.SET", true, "°C"},     {"IMAGE.RATE", true, "Hz"},
               {"HIGHCAP.MODE", true, ""},   {"EMCCD.GAIN.VAL", true, ""}, {"SHUTTER", true, ""},
               {"MCPGAIN", false, ""},       {"CAMGAIN", false, ""},       {"GTDELAY", false, "ns"},
               {"DDG.DELAYPS", false, "ps"}, {"ONCHIP.ON", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looked up with count first, because operator[] on the map would add a null entry for a
    // missing name.
    ASSERT_TRUE(by_name.count(c.name));
    const json& p = by_name[c.name];
    // The fallback is the opposite of what is expected, so a property without the key fails here
    // instead of passing by default. The single property below is read the same way, with true as
    // the fallback for an expected false.
    EXPECT_EQ(p.value("supported", !c.supported), c.supported);
    EXPECT_EQ(p.value("unit", ""), c.unit);
  }
  // a single property and the description route say the same
  auto one = cli_->Get("/api/locations/CAM1/properties/MCPGAIN");
  ASSERT_TRUE(one);
  EXPECT_EQ(json::parse(one->body).value("supported", true), false);
}

}  // namespace
