// camserver as a whole: configurations it refuses before starting anything,
// the clean stop with the warm-up and the configuration written back, the
// stop after --frames / --seconds, and the write token.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server_process.h"
#include "test_config.h"

using nlohmann::json;
using namespace servertest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the real camserver and camctl programs as child processes and judges them from outside, by
// exit code, output, HTTP replies and the files they leave. Runs that should end at once go
// through run_program; a server that is to work for a while is held by a ServerProcess. With the
// latter the order matters: the port is awaited before the first request, and the exit before the
// logs and the written configuration are judged. The ScratchDir is declared ahead of the process
// using it, so it is destroyed after it.
int line_of(const std::string& text, const std::string& needle) {
  std::size_t pos = text.find(needle);
  if (pos == std::string::npos) return -1;
  // Newlines before the match plus one: text on the first line gives 1, text after two newlines
  // gives 3. Only the first match counts, so a marker must not occur earlier in the configuration.
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

// ---- configurations that must not start ----

struct Refusal {
  // Becomes the last part of the test name, so it must be unique and consist of letters, digits
  // and underscores.
  std::string name;
  std::string config;       // the configuration text
  std::string marker;       // text on the line the message must name ("" : no line)
  std::string message;      // part of the message
  std::vector<std::string> extra_args = {};
};

std::vector<Refusal> refusals() {
  // The rows start from the valid base configuration and spoil one thing, so the refusal can be
  // put down to that one change. NoLocation is the exception: it is written out by hand because it
  // must lack the camera section altogether.
  std::vector<Refusal> r;
  r.push_back({"UnparsableValue", config_text(server_settings(), with(camera_settings(), {{"EXPOSURE", "fast"}})),
               "EXPOSURE = fast", "EXPOSURE"});
  r.push_back({"UnknownProperty", config_text(server_settings(), with(camera_settings(), {{"NO.SUCH.PROP", "1"}})),
               "NO.SUCH.PROP", "NO.SUCH.PROP"});
  r.push_back({"LineWithoutValue", config_text() + "this line has no equals sign\n", "this line has no", ""});
  // The second section has a CAMERA.ID set for it, yet it is still refused: what counts is a
  // second location with function code 801, and the message names the one already there.
  r.push_back({"TwoCameraLocations",
               config_text() + section("CAM2", with(camera_settings(), {{"CAMERA.ID", "1"}}), "801"), "[CAM2]",
               "second camera location (function code 801) beside CAM1"});
  r.push_back({"UnknownFunctionCode", config_text() + section("OTHER", {}, "999"), "[OTHER]",
               "no location library for function code 999"});
  r.push_back({"UnknownServerKey", config_text(with(server_settings(), {{"colour", "\"blue\""}})), "colour",
               "unknown setting"});
  r.push_back({"TokenInTheConfiguration", config_text(with(server_settings(), {{"token", "\"abc\""}})), "token",
               "token_file"});
  // Zero lies just below the accepted range of 1 to 3600000.
  r.push_back({"BadUpdatePeriod", config_text(with(server_settings(), {{"update_period_ms", "0"}})),
               "update_period_ms", "from 1 to 3600000"});
  r.push_back({"NoLocation", "[server]\nport = 0\n", "", "no location configured"});
  return r;
}

// gtest finds this through the namespace of Refusal and uses it to show the parameter. Without it
// a failure would print the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedConfiguration : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedConfiguration, ClearErrorExitNotZeroNothingStarted) {
  const Refusal& c = GetParam();
  ScratchDir dir;
  dir.write("camserver.conf", c.config);
  std::vector<std::string> args = {"--config", dir.file("camserver.conf")};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  // The run is given a time limit, because a server that wrongly accepts the configuration would
  // go on serving and never return.
  RunResult r = run_program(CAMSERVER_PATH, args, ServerProcess::default_env(), 30);
  EXPECT_NE(r.exit_code, 0);
  // -1 stands for a program that did not end by itself. It would satisfy the check for not zero,
  // so it is ruled out separately.
  EXPECT_NE(r.exit_code, -1) << "did not end";
  if (!c.marker.empty()) {
    int line = line_of(c.config, c.marker);
    // Guards the table itself: a marker that is not in the configuration gives -1, and the search
    // below would then look for a line number that cannot exist.
    ASSERT_GT(line, 0);
    EXPECT_THAT(r.err, HasSubstr("camserver.conf:" + std::to_string(line))) << r.err;
  }
  EXPECT_THAT(r.err, HasSubstr(c.message));
  EXPECT_THAT(r.err, HasSubstr("nothing started"));
  // Nothing started: no address served, no camera brought up, no data directory.
  EXPECT_THAT(r.out, Not(HasSubstr("serving")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("capabilities")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
  // The configuration stays as it was.
  EXPECT_EQ(read_file(dir.file("camserver.conf")), c.config);
}

// The generator runs refusals() once and makes a test of each row, named after it, so a single
// refusal can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Server, RefusedConfiguration, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

// Two exit codes are kept apart here: 1 when the arguments are well formed but the start is
// refused, 2 when the command line itself is wrong. The runs share one directory and follow one
// another, each ending before the next begins.
TEST(ServerStart, MissingFileBusyPortAndOpenTokenFileAreRefused) {
  ScratchDir dir;
  RunResult r = run_program(CAMSERVER_PATH, {"--config", dir.file("absent.conf")}, ServerProcess::default_env(), 30);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("absent.conf"));

  // A port someone else listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind and
  // getsockname below tells which. A fixed number could already be in use on the test machine.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  dir.write("camserver.conf", config_text());
  // The --port option has to win over the port in the configuration, otherwise the server would
  // not meet the busy one. sin_port is in network byte order, hence ntohs.
  r = run_program(CAMSERVER_PATH, {"--config", dir.file("camserver.conf"), "--port", std::to_string(ntohs(a.sin_port))},
                  ServerProcess::default_env(), 30);
  // Closed only after the run has ended; released earlier, the port would be free and the server
  // could start.
  close(s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot listen"));
  // The port is tried before the camera is brought up, so a refused start leaves the camera alone.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("capabilities")));

  // A token file others may read.
  dir.write("token", "abcdef\n", 0644);
  r = run_program(CAMSERVER_PATH, {"--config", dir.file("camserver.conf"), "--token-file", dir.file("token")},
                  ServerProcess::default_env(), 30);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("accessible to other users"));

  // Usage errors.
  r = run_program(CAMSERVER_PATH, {"--config", dir.file("camserver.conf"), "--port", "http"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("--port needs a port number"));
  r = run_program(CAMSERVER_PATH, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("--config FILE is required"));
}

TEST(ServerDescribe, ConfigurationReferenceIsThePropertySet) {
  RunResult r = run_program(CAMSERVER_PATH, {"--describe", "801"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One row per property, with kind, bounds, unit, group and description.
  EXPECT_THAT(r.out, HasSubstr("| `EXPOSURE` | number (camera parameter) | 0.0 … 1.0 | s | acquisition | yes | "));
  EXPECT_THAT(r.out, HasSubstr("| `SHUTTER` | 4 integers (camera parameter) | 0 … 1, 0 … 5, 0 … 1000, 0 … 1000 |  | "
                               "trigger | yes |"));
  EXPECT_THAT(r.out,
              HasSubstr("| `TEMP.RB` | number (read-only) |  | °C | cooling | no |  | temperature read back value |"));
  // The committed reference is this output behind its preface (rebuild it
  // with the configuration_doc target when the property set changes).
  EXPECT_EQ(read_file(DOCS_CONFIGURATION_MD), read_file(CONFIGURATION_PREFACE_MD) + r.out)
      << "docs/configuration.md is out of date: cmake --build <build> --target configuration_doc";

  r = run_program(CAMSERVER_PATH, {"--describe", "802"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("no location library for function code 802"));
}

// ---- clean stop ----

json get_json(httplib::Client& cli, const std::string& path) {
  auto r = cli.Get(path.c_str());
  if (!r || r->status != 200) return {};
  // Parsing with exceptions off gives a discarded value for text that is not JSON. Like the null
  // returned above it is no object, so callers test is_object() first and simply poll again.
  return json::parse(r->body, nullptr, false);
}

class CleanStop : public ::testing::TestWithParam<int> {
 protected:
  // Cool below freezing first, so the stop has to wait for the warm-up.
  static void wait_until_cold(httplib::Client& cli, ServerProcess& srv) {
    bool cold = false;
    for (int i = 0; i < 6000 && !cold; ++i) {
      json t = get_json(cli, "/api/locations/CAM1/properties/TEMP.RB");
      cold = t.is_object() && t["value"].is_number() && t["value"].get<double>() < -5.0;
      if (!cold) pause_ms(5);
    }
    ASSERT_TRUE(cold) << srv.err();
  }

  // A client change that must survive the stop.
  static void change_exposure(httplib::Client& cli, ServerProcess& srv) {
    auto w = cli.Put("/api/locations/CAM1/properties/EXPOSURE", R"({"value": 0.2})", "application/json");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->status, 200) << w->body;
    bool applied = false;
    for (int i = 0; i < 2000 && !applied; ++i) {
      json e = get_json(cli, "/api/locations/CAM1/properties/EXPOSURE");
      applied = e.is_object() && e["value"] == 0.2;
      if (!applied) pause_ms(5);
    }
    ASSERT_TRUE(applied) << srv.err();
  }

  static void expect_warm_up_then_write_back(ServerProcess& srv, ScratchDir& dir) {
    std::string err = srv.err();
    std::string out = srv.out();
    EXPECT_THAT(out, HasSubstr("stopping ("));
    EXPECT_THAT(err, HasSubstr("CAM1 shutting down: sensor at -"));  // progress while cold
    const std::string off = "CAM1 camera off (sensor at ";
    auto at = err.find(off);
    ASSERT_NE(at, std::string::npos) << err;
    // Stopped below -5 C, switched off only once warm (the camera's limit is 2.0 C).
    EXPECT_GE(std::stod(err.substr(at + off.size())), 1.995);
    EXPECT_THAT(out, HasSubstr("configuration written back to " + dir.file("camserver.conf")));
  }

  // The values in force when the stop began, with the client's change; not
  // the stop sequence's acquisition and cooler switched off.
  static void expect_values_in_force(const std::string& back, const std::string& conf, const std::string& err) {
    EXPECT_NE(back, conf);
    EXPECT_THAT(back, HasSubstr("[server]"));
    EXPECT_THAT(back, HasSubstr("port = 0"));
    EXPECT_THAT(back, HasSubstr("[CAM1]\nfct_code = 801\n"));
    EXPECT_THAT(back, HasSubstr("EXPOSURE = 0.2\n")) << err;
    EXPECT_THAT(back, HasSubstr("START = 1\n"));
    EXPECT_THAT(back, HasSubstr("COOLER.ON = 1\n"));
    EXPECT_THAT(back, HasSubstr("TEMP.SET = -60\n"));
    // Values the camera reports are not configuration.
    EXPECT_THAT(back, Not(HasSubstr("ERROR.CODE")));
    EXPECT_THAT(back, Not(HasSubstr("FRAME.COUNTER")));
  }
};

TEST_P(CleanStop, WaitsForTheWarmUpAndWritesTheConfigurationBack) {
  ScratchDir dir;
  // A 128 x 128 region keeps each frame cheap: the camera keeps up with the
  // fast clock, so no update period passes without an image.
  const std::string conf = config_text(server_settings(), with(camera_settings(), {{"X.END", "128"}, {"Y.END", "128"}}));
  dir.write("camserver.conf", conf);
  ServerProcess srv(dir, {"--config", dir.file("camserver.conf")}, ServerProcess::default_env(100));
  int port = srv.wait_for_port();
  ASSERT_GT(port, 0) << srv.err();
  httplib::Client cli("127.0.0.1", port);
  wait_until_cold(cli, srv);
  ASSERT_FALSE(HasFatalFailure());
  change_exposure(cli, srv);
  ASSERT_FALSE(HasFatalFailure());

  srv.signal(GetParam());
  auto code = srv.wait_exit(60);
  ASSERT_TRUE(code.has_value()) << "no exit; stderr:\n" << srv.err();
  EXPECT_EQ(*code, 0) << srv.err();
  expect_warm_up_then_write_back(srv, dir);
  ASSERT_FALSE(HasFatalFailure());
  expect_values_in_force(read_file(dir.file("camserver.conf")), conf, srv.err());

  // Nothing but the written file is left of the replacement.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"camserver.conf", "data", "server.err", "server.out"}));

  // The written configuration starts a server again.
  ServerProcess again(dir, {"--config", dir.file("camserver.conf"), "--seconds", "1"});
  auto code2 = again.wait_exit(60);
  ASSERT_TRUE(code2.has_value());
  EXPECT_EQ(*code2, 0) << again.err();
}

INSTANTIATE_TEST_SUITE_P(Server, CleanStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

TEST(ServerRun, StopsAfterFramesWithImageFilesWritten) {
  ScratchDir dir;
  // A 64 x 64 region keeps the files small; no cooling, so the stop is quick.
  dir.write("camserver.conf",
            config_text(server_settings(), with(camera_settings(), {{"X.END", "64"},
                                                                    {"Y.END", "64"},
                                                                    {"COOLER.ON", "0"},
                                                                    {"TEMP.SET", "20"},
                                                                    {"SAVE.IMAGE", "1"}})));
  // No signal is sent: the frame count alone has to end the run, with the same exit code 0 as a
  // stop by signal.
  ServerProcess srv(dir, {"--config", dir.file("camserver.conf"), "--frames", "5", "--data", dir.file("images")},
                    ServerProcess::default_env(100));
  auto code = srv.wait_exit(60);
  ASSERT_TRUE(code.has_value()) << srv.err();
  EXPECT_EQ(*code, 0) << srv.err();
  EXPECT_THAT(srv.out(), HasSubstr("stopping (--frames reached)"));
  int tiffs = 0;
  // Searches the whole tree below the directory, so the test does not depend on how the images are
  // sorted into subdirectories.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("images")))
    if (e.path().extension() == ".tiff" || e.path().extension() == ".tif") ++tiffs;
  // At least five, not exactly five, because the camera may deliver another frame before the stop
  // takes effect.
  EXPECT_GE(tiffs, 5);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));  // --data overrides data_dir
}

TEST(ServerRun, StopsAfterSeconds) {
  ScratchDir dir;
  // With the cooler off there is no warm-up to wait for, so the time until the exit is mostly the
  // run itself.
  dir.write("camserver.conf", config_text(server_settings(), with(camera_settings(), {{"COOLER.ON", "0"}})));
  ServerProcess srv(dir, {"--config", dir.file("camserver.conf"), "--seconds", "30"});
  auto code = srv.wait_exit(60);
  ASSERT_TRUE(code.has_value()) << srv.err();
  EXPECT_EQ(*code, 0) << srv.err();
  EXPECT_THAT(srv.out(), HasSubstr("stopping (--seconds reached)"));
}

// ---- write token ----

TEST(ServerToken, WritesNeedTheTokenReadsDoNot) {
  ScratchDir dir;
  const std::string token = "tok-3f9a1c77e2b54d08";
  // Mode 0600 is required, since a token file open to others is refused at the start. The newline
  // is not part of the token: the header further down is sent without it and must match.
  dir.write("token", token + "\n", 0600);
  dir.write("camserver.conf", config_text(with(server_settings(), {{"token_file", "\"token\""}})));
  ServerProcess srv(dir, {"--config", dir.file("camserver.conf")}, ServerProcess::default_env(100));
  int port = srv.wait_for_port();
  ASSERT_GT(port, 0) << srv.err();
  httplib::Client cli("127.0.0.1", port);
  const std::string path = "/api/locations/CAM1/properties/SCALE.X";

  auto r = cli.Get(path.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  struct Case {
    httplib::Headers headers;
    int status;
  };
  // The row with the right token must stay last: the rows before it check that the value is still
  // 0.0, and the accepted write changes it to 4.5. The refused ones cover no header, a wrong
  // token, the right token with one character added, another scheme and the token without a
  // scheme.
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer " + token + "x"}}, 401},
      {{{"Authorization", "Basic " + token}}, 401},
      {{{"Authorization", token}}, 401},
      {{{"Authorization", "Bearer " + token}}, 200},
  };
  for (const auto& c : cases) {
    auto w = cli.Put(path.c_str(), c.headers, R"({"value": 4.5})", "application/json");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, c.status) << w->body;
    if (c.status == 401) {
      EXPECT_EQ(w->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(json::parse(w->body)["error"], "a valid access token is required for writes");
      EXPECT_EQ(json::parse(cli.Get(path.c_str())->body)["value"], 0.0);  // unchanged
    }
  }
  // A trigger changes no property but counts as a write all the same.
  auto t = cli.Post("/api/locations/CAM1/trigger", "", "application/json");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 401);

  // camctl: without the token a clear message, with it the write goes through.
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // camctl sets SCALE.Y, which the requests above leave alone, so the 2.0 read at the end can come
  // only from the second call.
  RunResult c = run_program(CAMCTL_PATH, {"--url", url, "set", "CAM1", "SCALE.Y", "2"});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_THAT(c.err, HasSubstr("token"));
  c = run_program(CAMCTL_PATH, {"--url", url, "--token-file", dir.file("token"), "set", "CAM1", "SCALE.Y", "2"});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(json::parse(cli.Get("/api/locations/CAM1/properties/SCALE.Y")->body)["value"], 2.0);

  // The token is never printed.
  srv.signal(SIGTERM);
  // The exit has to come first: the configuration is written back during the stop, and the checks
  // below must see that final file and the complete logs.
  ASSERT_TRUE(srv.wait_exit(60).has_value());
  EXPECT_THAT(srv.out() + srv.err(), Not(HasSubstr(token)));
  EXPECT_THAT(read_file(dir.file("camserver.conf")), Not(HasSubstr(token)));
}

}  // namespace

namespace {

// A front end's stop comes at the clean stop, while the service still
// answers and its subscriptions are open, and its thread is joined: the
// process ends normally, without a quick exit.
TEST(FrontEndLifecycle, StopComesBeforeTheServiceGoesAndTheProcessEndsNormally) {
  ScratchDir dir;
  dir.write("camserver.conf", config_text());
  ServerProcess srv(dir, {"--config", dir.file("camserver.conf")}, ServerProcess::default_env(1000),
                    CAMSERVER_PROBE_PATH);
  ASSERT_GT(srv.wait_for_port(), 0) << srv.err();
  EXPECT_THAT(srv.err(), HasSubstr("probe front end: started"));
  srv.signal(SIGTERM);
  auto code = srv.wait_exit(60);
  ASSERT_TRUE(code.has_value()) << srv.err();
  EXPECT_EQ(*code, 0) << srv.err();
  EXPECT_THAT(srv.err(), HasSubstr("probe front end: stopped (service answering: yes, subscriptions open: yes)"));
  EXPECT_THAT(srv.out(), HasSubstr("camserver: stopped\n"));
}

}  // namespace
