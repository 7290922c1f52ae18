// camserver as a process under signals, client faults and a configuration
// file that must come back as its owner wrote it.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>

#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "server_process.h"

using json = nlohmann::json;
using servertest::pause_ms;
using servertest::read_file;
using servertest::ScratchDir;
using servertest::ServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// An owner's file: comments, blank lines, spacing, an exposure of 2 s that
// the camera's bound admits only after bring-up.
const char* kOwnersFile = R"(# Beamline camera, edited by hand.
[server]
update_period_ms = 1000
bind = "127.0.0.1"
port = 0          # any free port
data_dir = "data"

[CAM1]
fct_code = 801
CAMERA.ID = 0

# Long exposures for the faint sample.
EXPOSURE   = 2.0   # seconds
ACQ.MODE = 5
READ.MODE = 4
X.START = 1
X.END = 128
Y.START = 1
Y.END = 128
TEMP.SET = -10
COOLER.ON = 1
SAVE.IMAGE = 0
START = 1

# end of file
)";

// A failed request or another status gives a null value, and text that is not JSON gives a
// discarded one, without an exception. Neither is an object, so one is_object() test lets a caller
// skip them and try again.
json get_json(httplib::Client& cli, const std::string& path) {
  auto r = cli.Get(path.c_str());
  if (!r || r->status != 200) return json();
  return json::parse(r->body, nullptr, false);
}

// Waits until `pred` holds for the property's JSON (at most about 30 s real).
template <class Pred>
bool wait_property(httplib::Client& cli, const std::string& name, Pred pred) {
  for (int i = 0; i < 6000; ++i) {
    json p = get_json(cli, "/api/locations/CAM1/properties/" + name);
    if (p.is_object() && pred(p)) return true;
    pause_ms(5);
  }
  return false;
}

// The server on the owner's file, up and acquiring.
struct Running {
  ScratchDir dir;
  std::unique_ptr<ServerProcess> srv;
  std::unique_ptr<httplib::Client> cli;
  // False (with the reason in the test's failures) when it did not get there.
  bool start(const std::string& conf = kOwnersFile, double clock_scale = 1000) {
    dir.write("cam.conf", conf);
    srv = std::make_unique<ServerProcess>(dir, std::vector<std::string>{"--config", dir.file("cam.conf")},
                                          ServerProcess::default_env(clock_scale));
    if (srv->wait_for_port() <= 0) {
      ADD_FAILURE() << "no port: " << srv->err();
      return false;
    }
    cli = std::make_unique<httplib::Client>("127.0.0.1", srv->port());
    if (!wait_property(*cli, "FRAME.COUNTER", [](const json& p) { return p["value"].get<int>() > 0; })) {
      ADD_FAILURE() << "no image: " << srv->err();
      return false;
    }
    return true;
  }
  // The owner's file's exposure in force: a stop before that (a loaded
  // machine) rightly writes the file back with what the camera had.
  bool owners_exposure_in_force() {
    const bool in_force =
        wait_property(*cli, "EXPOSURE", [](const json& p) { return std::abs(p["value"].get<double>() - 2.0) < 1e-6; });
    if (!in_force) ADD_FAILURE() << "EXPOSURE 2.0 not in force: " << srv->err();
    return in_force;
  }
};

// Sends the signal, waits for the exit and expects code 0. The error output is returned after the
// process has ended and so holds its last lines too. SecondInterruptDoesNotSkipTheWarmUp has sent
// its signals itself and passes 0, a number that delivers nothing.
std::string stop_and_check(ServerProcess& srv, int sig) {
  srv.signal(sig);
  auto code = srv.wait_exit(60);
  EXPECT_TRUE(code.has_value()) << "no exit; stderr:\n" << srv.err();
  if (code) {
    EXPECT_EQ(*code, 0) << srv.err();
  }
  return srv.err();
}

TEST(OwnersFile, ComesBackAsWrittenAndTheCameraRunsWithItsValues) {
  ScratchDir dir;
  dir.write("cam.conf", kOwnersFile);
  ServerProcess srv(dir, {"--config", dir.file("cam.conf")});
  ASSERT_GT(srv.wait_for_port(), 0) << srv.err();
  // Refused by the bound before bring-up, requested again after it, applied.
  EXPECT_TRUE(srv.wait_err([](const std::string& e) { return e.find("Exposure in camera:    2.00000000 sec") != std::string::npos; }))
      << srv.err();
  const std::string err = stop_and_check(srv, SIGTERM);
  EXPECT_THAT(err, HasSubstr("cam.conf:13: property EXPOSURE = 2.0 is outside its bounds 0 ... 1"));
  EXPECT_THAT(err, HasSubstr("cam.conf:13: EXPOSURE = 2.0 is within the camera's bounds 0 ... 600: requested"));
  // The values in force are the file's: nothing to write back.
  EXPECT_THAT(srv.out(), HasSubstr("configuration unchanged: " + dir.file("cam.conf") + " is kept as it is"));
  EXPECT_THAT(srv.out(), Not(HasSubstr("configuration written back")));
  EXPECT_EQ(read_file(dir.file("cam.conf")), kOwnersFile) << err;
}

TEST(OwnersFile, ClientChangesLandInPlaceAndNewSettingsAtTheSectionsEnd) {
  Running run;
  ASSERT_TRUE(run.start(kOwnersFile, 100));
  ServerProcess& srv = *run.srv;
  httplib::Client& cli = *run.cli;
  ScratchDir& dir = run.dir;
  // Acquiring with the configured exposure. Before bring-up the value read is
  // the file's too, and bring-up puts the configured values in force over any
  // earlier request, so the writes wait for the file's value to be requested
  // again within the camera's bounds.
  for (int i = 0; i < 6000 && srv.err().find("EXPOSURE = 2.0 is within the camera's bounds") == std::string::npos; ++i)
    pause_ms(5);
  ASSERT_TRUE(wait_property(cli, "EXPOSURE", [](const json& p) { return p["value"] == 2.0; })) << srv.err();
  for (auto [name, body] : {std::pair{"EXPOSURE", R"({"value": 0.25})"}, {"EMCCD.GAIN.VAL", R"({"value": 20})"}}) {
    auto w = cli.Put((std::string("/api/locations/CAM1/properties/") + name).c_str(), body, "application/json");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->status, 200) << w->body;
  }
  ASSERT_TRUE(wait_property(cli, "EXPOSURE", [](const json& p) { return p["value"] == 0.25; })) << srv.err();
  stop_and_check(srv, SIGTERM);
  std::string want = kOwnersFile;
  want.replace(want.find("EXPOSURE   = 2.0   #"), 20, "EXPOSURE   = 0.25   #");
  want.replace(want.find("\nSTART = 1\n") + 11, 0, "EMCCD.GAIN.VAL = 20\n");
  EXPECT_EQ(read_file(dir.file("cam.conf")), want);
}

TEST(OwnersFile, ReadOnlyFileIsKeptAndStaleTemporariesAreCleared) {
  ScratchDir dir;
  dir.write("cam.conf", kOwnersFile, 0444);
  dir.write("cam.conf.tmp.Ab12Cd", "left by a killed save\n");
  // With --frames 1 the server ends by itself, so no signal is sent here.
  ServerProcess srv(dir, {"--config", dir.file("cam.conf"), "--frames", "1"});
  auto code = srv.wait_exit(60);
  ASSERT_TRUE(code.has_value()) << srv.err();
  // The acquisition itself went well; the exit code tells a script that the settings were not
  // saved.
  EXPECT_EQ(*code, 1) << "a write-back that did not happen is an error";
  EXPECT_THAT(srv.err(), HasSubstr("removed 1 temporary file(s) of an interrupted write-back"));
  EXPECT_THAT(srv.err(), HasSubstr("cam.conf: not written back: the file is read-only; the old file is kept"));
  EXPECT_EQ(read_file(dir.file("cam.conf")), kOwnersFile);
  // The cleaning does not depend on the write-back: the old temporary file goes even though the
  // configuration may not be replaced.
  EXPECT_FALSE(std::filesystem::exists(dir.file("cam.conf.tmp.Ab12Cd")));
}

// Signals an operator or the system may send: the server logs them and runs
// on; SIGQUIT then stops it cleanly, like SIGINT and SIGTERM.
TEST(Signals, OthersAreLoggedAndSigquitStopsCleanly) {
  Running run;
  ASSERT_TRUE(run.start(kOwnersFile, 100));
  ServerProcess& srv = *run.srv;
  httplib::Client& cli = *run.cli;
  const std::pair<int, const char*> noted[] = {{SIGHUP, "SIGHUP"},   {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
                                               {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
                                               {SIGIO, "SIGIO"}};
  for (const auto& [sig, name] : noted) {
    srv.signal(sig);
    const std::string line = std::string(name) + " received: ignored";
    EXPECT_TRUE(srv.wait_err([&](const std::string& e) { return e.find(line) != std::string::npos; })) << line << "\n"
                                                                                                       << srv.err();
    ASSERT_TRUE(srv.running()) << "died of " << name;
  }
  // Ignored without a word: a file-size limit or a client gone fails a write only.
  for (int sig : {SIGXFSZ, SIGPIPE}) srv.signal(sig);
  pause_ms(200);
  ASSERT_TRUE(srv.running()) << "died of SIGXFSZ or SIGPIPE";
  auto r = cli.Get("/api/locations");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string err = stop_and_check(srv, SIGQUIT);
  EXPECT_THAT(srv.out(), HasSubstr("stopping (SIGQUIT)"));
  EXPECT_THAT(srv.out(), HasSubstr("configuration unchanged"));
  EXPECT_THAT(err, Not(HasSubstr("shutdown not finished")));
}

// Every other signal that ends a process by default and can be caught is
// the clean stop: warm-up, camera off, write-back, exit 0.
class StopSignals : public ::testing::TestWithParam<int> {};

TEST_P(StopSignals, StartTheCleanStop) {
  const int sig = GetParam() == 0 ? SIGRTMIN : GetParam();
  const std::string name = GetParam() == 0 ? "SIGRTMIN+0" : "SIG" + std::string(sigabbrev_np(sig));
  Running run;
  ASSERT_TRUE(run.start(kOwnersFile, 100));
  ASSERT_TRUE(run.owners_exposure_in_force());
  const std::string err = stop_and_check(*run.srv, sig);
  EXPECT_THAT(run.srv->out(), HasSubstr("stopping (" + name + ")"));
  EXPECT_THAT(run.srv->out(), HasSubstr("configuration unchanged"));
  EXPECT_THAT(err, HasSubstr("CAM1 camera off (sensor at "));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals, ::testing::Values(SIGPWR, SIGXCPU, SIGSTKFLT, SIGSYS, SIGTRAP, 0),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param == 0 ? std::string("SIGRTMIN") : "SIG" + std::string(sigabbrev_np(i.param));
                         });

// A burst of the stop signals a thread's own call may raise (a sanitizer
// runtime runs their handler at once, wherever the thread is): one clean stop.
TEST(Signals, BurstOfStopSignalsMakesOneCleanStop) {
  Running run;
  ASSERT_TRUE(run.start(kOwnersFile, 100));
  ASSERT_TRUE(run.owners_exposure_in_force());
  for (int i = 0; i < 100; ++i) {
    run.srv->signal(i % 2 ? SIGSYS : SIGTRAP);
    pause_ms(1);
  }
  const std::string err = stop_and_check(*run.srv, 0);
  // Either name: the stop takes the last one the handler saw.
  EXPECT_THAT(run.srv->out(), ::testing::ContainsRegex("stopping \\((SIGTRAP|SIGSYS)\\)"));
  EXPECT_THAT(run.srv->out(), HasSubstr("configuration unchanged"));
  EXPECT_THAT(err, HasSubstr("CAM1 camera off (sensor at "));
}

// A configuration that is no regular file is refused at once with a line
// naming it: a FIFO without a writer does not hang the start, an endless
// device is not read.
TEST(Signals, ConfigurationThatIsNoFileIsRefusedAtOnce) {
  ScratchDir dir;
  const std::string fifo = dir.file("cam.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    ServerProcess srv(dir, {"--config", path});
    auto code = srv.wait_exit(20);
    ASSERT_TRUE(code.has_value()) << path << " still being read";
    EXPECT_EQ(*code, 1);
    EXPECT_THAT(srv.err(), HasSubstr(path + ": is a "));
    EXPECT_THAT(srv.err(), HasSubstr("nothing started"));
  }
}

TEST(Signals, SecondInterruptDoesNotSkipTheWarmUp) {
  ScratchDir dir;
  dir.write("cam.conf", kOwnersFile);
  ServerProcess srv(dir, {"--config", dir.file("cam.conf")}, ServerProcess::default_env(100));
  ASSERT_GT(srv.wait_for_port(), 0) << srv.err();
  httplib::Client cli("127.0.0.1", srv.port());
  ASSERT_TRUE(wait_property(cli, "TEMP.RB", [](const json& p) {
    return p["value"].is_number() && p["value"].get<double>() < -3.0;
  })) << srv.err();
  srv.signal(SIGINT);
  ASSERT_TRUE(srv.wait_err([](const std::string& e) { return e.find("shutting down: sensor at -") != std::string::npos; }));
  srv.signal(SIGINT);
  const std::string err = stop_and_check(srv, 0);
  EXPECT_THAT(err, HasSubstr("another Ctrl-C does not skip the warm-up"));
  EXPECT_THAT(err, HasSubstr("C/min, switched off once above 2.0 C, in about "));
  const std::string off = "CAM1 camera off (sensor at ";
  ASSERT_NE(err.find(off), std::string::npos) << err;
  EXPECT_GE(std::stod(err.substr(err.find(off) + off.size())), 1.995);
}

TEST(Signals, TerminationDuringBringUpStillStopsCleanly) {
  ScratchDir dir;
  dir.write("cam.conf", kOwnersFile);
  ServerProcess srv(dir, {"--config", dir.file("cam.conf")});
  // The server says where it serves just before the camera's bring-up begins.
  ASSERT_GT(srv.wait_for_port(), 0) << srv.err();
  const std::string err = stop_and_check(srv, SIGTERM);
  EXPECT_THAT(srv.out(), HasSubstr("stopping (SIGTERM)"));
  EXPECT_THAT(srv.out(), HasSubstr("configuration unchanged"));
  EXPECT_EQ(read_file(dir.file("cam.conf")), kOwnersFile);
}

// An ipc:// endpoint naming the configuration file: binding it would remove
// the file; it is refused with a line, and the file stays the owner's.
TEST(OwnersFile, StreamEndpointOutsideTheSocketDirectoryLeavesTheFileAlone) {
  Running run;
  std::string conf = kOwnersFile;
  const std::string endpoint = "ipc://" + run.dir.file("cam.conf");
  conf.insert(conf.find("\nSTART = 1") + 1, "STREAM.ENDPOINT = \"" + endpoint + "\"\n");
  ASSERT_TRUE(run.start(conf, 100));
  EXPECT_TRUE(run.srv->wait_err([&](const std::string& e) {
    return e.find("frame stream " + endpoint +
                  ": an ipc:// endpoint must be a name in the stream's socket directory") != std::string::npos;
  })) << run.srv->err();
  stop_and_check(*run.srv, SIGTERM);
  EXPECT_TRUE(std::filesystem::is_regular_file(run.dir.file("cam.conf")));
  EXPECT_THAT(read_file(run.dir.file("cam.conf")), HasSubstr("[CAM1]"));
}

// A raw connection that asks for an image and hangs up before reading it.
void request_and_hang_up(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the connection fails, the socket is just closed; the caller judges the server by its later
  // answers.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    // Blocks until the first byte is there, so the hang-up falls into the reply and not before it.
    char byte;
    (void)!read(fd, &byte, 1);  // the reply has begun
    linger l{1, 0};             // reset at close: the server's next write fails
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
}

TEST(Signals, ClientsHangingUpMidImageDoNotHurtTheServer) {
  std::string conf = kOwnersFile;
  // 512 x 512 pixels of two bytes make 524288 bytes instead of 32768, so that much of the image is
  // still to be sent when the client leaves. The replaced texts are 11 characters long, as are the
  // new ones.
  conf.replace(conf.find("X.END = 128"), 11, "X.END = 512").replace(conf.find("Y.END = 128"), 11, "Y.END = 512");
  // A short exposure brings images sooner, and 0.05 lies within the bound that holds before
  // bring-up.
  conf.replace(conf.find("EXPOSURE   = 2.0"), 16, "EXPOSURE = 0.05");
  Running run;
  ASSERT_TRUE(run.start(conf, 100));
  ServerProcess& srv = *run.srv;
  httplib::Client& cli = *run.cli;
  // The whole image, once one is published.
  auto full_image = [&] {
    // Tries again while there is no image yet, for up to 1000 rounds. The first 200 decides: a
    // body of another size than 512 * 512 * 2 is a failure and is not tried again.
    for (int i = 0; i < 1000; ++i) {
      auto r = cli.Get("/api/locations/CAM1/image?format=raw");
      if (r && r->status == 200) return r->body.size() == 512u * 512u * 2u;
      pause_ms(10);
    }
    return false;
  };
  ASSERT_TRUE(full_image()) << srv.err();
  // Ten hang-ups for each of the two formats. Writing to a connection that was reset raises
  // SIGPIPE, which ends a process that neither ignores it nor suppresses it for the write.
  for (int i = 0; i < 20; ++i)
    request_and_hang_up(srv.port(), i % 2 ? "/api/locations/CAM1/image?format=raw" : "/api/locations/CAM1/image");
  ASSERT_TRUE(srv.running()) << srv.err();
  // Being alive is not enough: after the broken replies a well-behaved client must still get a
  // complete image.
  EXPECT_TRUE(full_image()) << srv.err();
  stop_and_check(srv, SIGTERM);
}

TEST(Logs, JsonFormatGivesOneObjectPerLine) {
  ScratchDir dir;
  dir.write("cam.conf", kOwnersFile);
  ServerProcess srv(dir, {"--config", dir.file("cam.conf"), "--frames", "1", "--log-format", "json"});
  auto code = srv.wait_exit(60);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << srv.err();
  std::istringstream lines(srv.err());
  std::string line;
  int n = 0, warnings = 0;
  while (std::getline(lines, line)) {
    // Parsing without exceptions turns a line of plain text into a value that is no object, so the
    // next check fails and shows that line.
    json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    EXPECT_THAT((std::vector<std::string>{"debug", "info", "warning", "error"}), ::testing::Contains(j["level"]));
    EXPECT_TRUE(j["name"].is_string() && j["text"].is_string()) << line;
    warnings += j["level"] == "warning";
    ++n;
  }
  // Without a lower limit an empty log would pass, as the checks in the loop would not run at all.
  EXPECT_GT(n, 10);
  EXPECT_GE(warnings, 1);  // the exposure outside the bound before bring-up
}

}  // namespace
