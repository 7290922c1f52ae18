// camserver's HTTP side under clients that are odd, slow or many: raw
// protocol details, limits, slow senders during normal traffic and a stop,
// and a short load of hundreds of keep-alive connections, a flood of writes
// and many image long polls while the camera acquires.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_client.h"
#include "server_process.h"
#include "test_config.h"

using camhttp::ClientReply;
using camhttp::LoopbackClient;
using nlohmann::json;
using namespace servertest;
using namespace std::chrono_literals;

namespace {

// Room for a few hundred connections on both sides.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max && r.rlim_cur < 4096) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

class CamserverHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raise_descriptor_limit();
    const Settings camera = with(camera_settings(), {{"TEMP.SET", "20"}, {"COOLER.ON", "0"}});
    dir_.write("camserver.conf", config_text(with(server_settings(), {{"web_dir", "\"web\""}}), camera));
    std::filesystem::create_directories(dir_.file("web"));
    dir_.write("web/index.html", "<html>camera</html>\n");
    server_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"--config", dir_.file("camserver.conf")},
                                              ServerProcess::default_env(100));
    port_ = server_->wait_for_port();
    ASSERT_GT(port_, 0) << server_->err();
    ASSERT_TRUE(wait_first_image()) << server_->err();
  }

  LoopbackClient client(const std::string& source = {}) {
    LoopbackClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", port_, source));
    return c;
  }

  bool wait_first_image() {
    LoopbackClient c = client();
    for (int i = 0; i < 3000; ++i) {
      auto r = c.request("GET", "/api/locations/CAM1/image?format=raw");
      if (r && r->status == 200) return true;
      if (!r) c = client();
      pause_ms(5);
    }
    return false;
  }

  json get_json(LoopbackClient& c, const std::string& path) {
    auto r = c.request("GET", path);
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }

  ScratchDir dir_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

TEST_F(CamserverHttpTest, PipelinedGetsAreEachAnswered) {
  LoopbackClient c = client();
  const std::string one = c.request_text("GET", "/api/locations/CAM1/properties/EXPOSURE");
  ASSERT_TRUE(c.send_raw(one + one + one));
  for (int i = 0; i < 3; ++i) {
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["name"], "EXPOSURE");
  }
}

TEST_F(CamserverHttpTest, NulInThePathDoesNotNameAnotherLocation) {
  LoopbackClient c = client();
  for (const char* path : {"/api/locations/CAM1%00/properties", "/api/locations/CAM1%00x/properties/EXPOSURE",
                           "/api/locations/CAM1/properties/EXPOSURE%00"}) {
    auto r = c.request("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 400) << path << ": " << r->body;
  }
}

TEST_F(CamserverHttpTest, OnlyJsonItselfIsTakenAsJson) {
  LoopbackClient c = client();
  const std::string path = "/api/locations/CAM1/properties/EXPOSURE";
  struct Case {
    const char* content_type;
    int status;
  };
  for (const Case& k : {Case{"application/jsonfoo", 415}, Case{"application/json-patch", 415},
                        Case{"text/plain", 415}, Case{"application/json", 200},
                        Case{"Application/JSON; charset=utf-8", 200}}) {
    auto r = c.request("PUT", path, R"({"value":0.05})", k.content_type);
    ASSERT_TRUE(r) << k.content_type;
    EXPECT_EQ(r->status, k.status) << k.content_type << ": " << r->body;
  }
}

TEST_F(CamserverHttpTest, PageFilesCannotBeFramedOrRunForeignScripts) {
  LoopbackClient c = client();
  auto r = c.request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<html>camera</html>\n");
  EXPECT_EQ(r->header("x-frame-options"), "DENY");
  const std::string csp = r->header("content-security-policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
}

TEST_F(CamserverHttpTest, ImageFormatsTellTheirByteOrderAndScaling) {
  LoopbackClient c = client();
  auto raw = c.request("GET", "/api/locations/CAM1/image?format=raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->header("x-byte-order"), "little-endian");
  EXPECT_EQ(raw->body.size(), 512u * 512u * 2u);
  auto png8 = c.request("GET", "/api/locations/CAM1/image?format=png8");
  ASSERT_TRUE(png8);
  EXPECT_EQ(png8->status, 200);
  EXPECT_EQ(png8->header("content-type"), "image/png");
  ASSERT_GT(png8->body.size(), 25u);
  EXPECT_EQ(png8->body[24], 8) << "bit depth in the PNG header";
  const std::string lo = png8->header("x-scale-low"), hi = png8->header("x-scale-high");
  ASSERT_FALSE(lo.empty());
  ASSERT_FALSE(hi.empty());
  EXPECT_LT(std::stoi(lo), std::stoi(hi));
  auto png = c.request("GET", "/api/locations/CAM1/image");
  ASSERT_TRUE(png);
  ASSERT_GT(png->body.size(), 25u);
  EXPECT_EQ(png->body[24], 16);
  auto bad = c.request("GET", "/api/locations/CAM1/image?format=jpeg");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(CamserverHttpTest, ChunkedBodiesAreHeldToTheBodyLimit) {
  LoopbackClient c = client();
  const std::string path = "/api/locations/CAM1/properties/EXPOSURE";
  const double before = get_json(c, path)["value"].get<double>();
  // 1 MiB of JSON in 4 KiB chunks: the value would parse if it were read.
  std::string value = R"({"value":0.07,"pad":")" + std::string(1 << 20, 'x') + "\"}";
  std::string text = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < value.size(); i += 4096) {
    const std::string part = value.substr(i, 4096);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", part.size());
    text += std::string(hex) + "\r\n" + part + "\r\n";
  }
  text += "0\r\n\r\n";
  c.send_raw(text);  // the server may close before taking all of it
  auto r = c.read_reply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  LoopbackClient again = client();
  EXPECT_EQ(get_json(again, path)["value"].get<double>(), before);
}

TEST_F(CamserverHttpTest, SlowSendersHoldNeitherOtherClientsNorTheStop) {
  // Sixteen clients send their request headers a byte at a time.
  std::atomic<bool> done{false};
  std::vector<LoopbackClient> slow;
  for (int i = 0; i < 16; ++i) slow.push_back(client());
  std::thread trickle([&] {
    const std::string header = "GET /api/locations HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t k = 0; !done && k < 10000; ++k) {
      for (auto& s : slow) s.send_raw(std::string(1, k < header.size() ? header[k] : 'a'));
      pause_ms(20);
    }
  });
  LoopbackClient normal = client();
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    auto r = normal.request("GET", "/api/locations/CAM1/properties/EXPOSURE", {}, {}, {}, 2s);
    if (r && r->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 50);
  server_->signal(SIGINT);
  auto code = server_->wait_exit(30);
  done = true;
  trickle.join();
  ASSERT_TRUE(code) << "the stop waited for the slow clients";
  EXPECT_EQ(*code, 0) << server_->err();
}

// A GET on a connection of its own (the stop closes every connection): the
// reply's JSON, or nothing when there was no 200.
std::optional<json> get_once(int port, const std::string& path) {
  LoopbackClient c;
  if (!c.connect("127.0.0.1", port)) return std::nullopt;
  auto r = c.request("GET", path, {}, {}, {}, 2s);
  if (!r || r->status != 200) return std::nullopt;
  return json::parse(r->body, nullptr, false);
}

void wait_running_and_cold(int port, ServerProcess& srv) {
  bool running = false, cold = false;
  for (int i = 0; i < 6000 && !(running && cold); ++i) {
    if (!running) {
      auto s = get_once(port, "/api/server");
      running = s && (*s)["state"] == "running";
    }
    auto t = get_once(port, "/api/locations/CAM1/properties/TEMP.RB");
    cold = t && (*t)["value"].is_number() && (*t)["value"].get<double>() < -10.0;
    if (!(running && cold)) pause_ms(5);
  }
  ASSERT_TRUE(running && cold) << srv.err();
}

// The stopping states of /api/server, in order, until the server is gone.
std::vector<json> stopping_states(int port, ServerProcess& srv) {
  std::vector<json> seen;
  for (int i = 0; i < 20000; ++i) {
    auto s = get_once(port, "/api/server");
    if (!s) {
      if (!srv.running()) break;
    } else if ((*s)["state"] == "stopping") {
      seen.push_back(*s);
    }
    pause_ms(2);
  }
  return seen;
}

struct Estimate {
  double at, left;
};

// The estimates while the camera warms (each new reading gives one) and the
// last moment the camera was seen up.
void warm_up_estimates(const std::vector<json>& seen, std::vector<Estimate>& estimates, double& last_up_at) {
  for (const json& s : seen) {
    ASSERT_TRUE(s["cameras"].is_array()) << s.dump();
    if (s["cameras"].empty()) continue;  // before the first reading
    const json& c = s["cameras"][0];
    EXPECT_EQ(c["location"], "CAM1");
    EXPECT_EQ(c["switch_off_above"], 2.0);
    if (!c["up"].get<bool>()) continue;
    last_up_at = s["stopping_for_s"].get<double>();
    ASSERT_TRUE(c["temperature"].is_number()) << s.dump();
    EXPECT_LT(c["temperature"].get<double>(), 2.0) << s.dump();
    if (!c["seconds_left"].is_number()) continue;
    EXPECT_GT(c["warming_per_min"].get<double>(), 0.0) << s.dump();
    const double left = c["seconds_left"].get<double>();
    if (estimates.empty() || estimates.back().left != left) estimates.push_back({last_up_at, left});
  }
}

// The first rates span the moment the cooler went off (the stop first waits
// for the camera to become idle), and a reading the update thread has not
// refreshed yet (on a loaded machine, at the fast clock) makes one rate slow:
// so the second half of the estimates, by their median, says how long the
// camera stays up (the simulated sensor warms at a steady rate), and the time
// left shrinks from the first third to the last.
void expect_estimates_agree(const std::vector<Estimate>& estimates, double last_up_at) {
  const std::size_t n = estimates.size();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> ends, early, late;
  for (std::size_t i = n / 2; i < n; ++i) ends.push_back(estimates[i].at + estimates[i].left);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, n / 3); ++i) early.push_back(estimates[i].left);
  for (std::size_t i = n - std::max<std::size_t>(1, n / 3); i < n; ++i) late.push_back(estimates[i].left);
  EXPECT_LT(median(late), median(early));
  const double predicted = median(ends);
  EXPECT_NEAR(last_up_at, predicted, 0.2 * (predicted - estimates[n / 2].at) + 15.0)
      << n << " estimates; the camera was last seen up at " << last_up_at << " s";
}

// GET /api/server while the stop waits for a cold camera to warm up: the
// state, the camera's temperature, warming rate and time left; the time left
// shrinks and agrees with how long the warm-up went on.
TEST(ServerStateRoute, TellsTheWarmUpWhileTheServerStops) {
  ScratchDir dir;
  const Settings camera =
      with(camera_settings(), {{"X.END", "128"}, {"Y.END", "128"}, {"TEMP.SET", "-20"}, {"COOLER.ON", "1"}});
  dir.write("camserver.conf", config_text(server_settings(), camera));
  ServerProcess srv(dir, {"--config", dir.file("camserver.conf")}, ServerProcess::default_env(100));
  const int port = srv.wait_for_port();
  ASSERT_GT(port, 0) << srv.err();
  wait_running_and_cold(port, srv);
  ASSERT_FALSE(HasFatalFailure());

  srv.signal(SIGTERM);
  const std::vector<json> seen = stopping_states(port, srv);
  auto code = srv.wait_exit(60);
  ASSERT_TRUE(code) << srv.err();
  EXPECT_EQ(*code, 0) << srv.err();
  ASSERT_FALSE(seen.empty()) << srv.err();
  EXPECT_EQ(seen.front()["reason"], "SIGTERM");

  std::vector<Estimate> estimates;
  double last_up_at = 0;
  warm_up_estimates(seen, estimates, last_up_at);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(estimates.size(), 3u) << "too few estimates of the time left among " << seen.size()
                                  << " states: " << seen.back().dump();
  expect_estimates_agree(estimates, last_up_at);
  // The camera was switched off; a state that shows it off (the route may
  // close before a poll catches one) is never followed by one that shows it up.
  EXPECT_NE(srv.err().find("CAM1 camera off (sensor at "), std::string::npos) << srv.err();
  bool off_seen = false;
  for (const json& s : seen) {
    if (s["cameras"].empty()) continue;
    const bool up = s["cameras"][0]["up"].get<bool>();
    EXPECT_FALSE(off_seen && up) << s.dump();
    off_seen = off_seen || !up;
  }
}

// Short form of the load test: every client is answered, and the camera goes
// on publishing images throughout.
class CamserverLoadTest : public CamserverHttpTest {
 protected:
  // 500 keep-alive connections from four loopback addresses, each answered.
  void open_idle_connections(std::vector<LoopbackClient>& idle) {
    for (int i = 0; i < 500; ++i) idle.push_back(client("127.0.0." + std::to_string(2 + i % 4)));
    for (auto& c : idle) ASSERT_TRUE(c.send_raw(c.request_text("GET", "/api/locations")));
    int ok = 0;
    for (auto& c : idle) {
      auto r = c.read_reply(10s);
      ok += r && r->status == 200;
    }
    EXPECT_EQ(ok, 500);
  }

  // Eight writers of 100 exposure writes each; the writes answered 200.
  int write_flood() {
    std::atomic<int> writes_ok{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([&, t] {
        LoopbackClient w;
        if (!w.connect("127.0.0.1", port_, "127.0.0.7")) return;
        for (int k = 0; k < 100; ++k) {
          const std::string v = (k + t) % 2 ? "0.05" : "0.051";
          auto a =
              w.request("PUT", "/api/locations/CAM1/properties/EXPOSURE", "{\"value\":" + v + "}", "application/json");
          writes_ok += a && a->status == 200;
        }
      });
    for (auto& w : writers) w.join();
    return writes_ok.load();
  }

  // Each long poll answers a newer image or 204; the newest sequence seen.
  void expect_polls_answered(std::vector<LoopbackClient>& polls, std::uint64_t seq, std::uint64_t& newest_seq) {
    int newer = 0;
    for (auto& p : polls) {
      auto a = p.read_reply(10s);
      ASSERT_TRUE(a);
      if (a->status == 200) {
        EXPECT_GT(std::stoull(a->header("x-seq")), seq);
        newest_seq = std::max(newest_seq, static_cast<std::uint64_t>(std::stoull(a->header("x-seq"))));
        EXPECT_EQ(a->body.size(), 512u * 512u * 2u);
        ++newer;
      } else {
        EXPECT_EQ(a->status, 204);
      }
    }
    EXPECT_GT(newer, 0);
  }

  // The camera goes on publishing after the flood. Each exposure write may
  // restart the acquisition, and FRAME.COUNTER with it, so the check is by
  // the published images' sequence, which only grows. A long poll ends after
  // two seconds of clock time: polled again until an image comes, for up to
  // 20 s of real time.
  void expect_an_image_after(LoopbackClient& fresh, std::uint64_t newest_seq) {
    const std::string after = "/api/locations/CAM1/image?format=raw&after=" + std::to_string(newest_seq);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
      auto later = fresh.request("GET", after, {}, {}, {}, 10s);
      ASSERT_TRUE(later);
      status = later->status;
      if (status == 200) {
        EXPECT_GT(std::stoull(later->header("x-seq")), newest_seq);
      }
    }
    EXPECT_EQ(status, 200) << "no image after the flood";
  }
};

TEST_F(CamserverLoadTest, HundredsOfClientsWritesAndLongPollsWhileAcquiring) {
  std::vector<LoopbackClient> idle;
  open_idle_connections(idle);
  ASSERT_FALSE(HasFatalFailure());
  // A new client still gets in.
  LoopbackClient fresh = client();
  auto r = fresh.request("GET", "/api/locations/CAM1/properties/EXPOSURE", {}, {}, {}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // 100 long polls for the image after the newest, a flood of writes meanwhile.
  auto newest = fresh.request("GET", "/api/locations/CAM1/image?format=raw");
  ASSERT_TRUE(newest);
  const std::uint64_t seq = std::stoull(newest->header("x-seq"));
  std::vector<LoopbackClient> polls;
  for (int i = 0; i < 100; ++i) {
    polls.push_back(client("127.0.0.6"));
    ASSERT_TRUE(polls.back().send_raw(
        polls.back().request_text("GET", "/api/locations/CAM1/image?format=raw&after=" + std::to_string(seq))));
  }
  EXPECT_EQ(write_flood(), 800);
  std::uint64_t newest_seq = seq;
  expect_polls_answered(polls, seq, newest_seq);
  ASSERT_FALSE(HasFatalFailure());
  // The idle connections are still served, and the camera went on.
  for (std::size_t i = 0; i < idle.size(); i += 50) {
    auto a = idle[i].request("GET", "/api/locations", {}, {}, {}, 5s);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
  }
  expect_an_image_after(fresh, newest_seq);
}

}  // namespace
