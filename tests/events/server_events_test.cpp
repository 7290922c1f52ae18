// The event stream and the log of a running camserver: camctl's commands on
// them, and fifty event clients at once, one of them never reading.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "test_config.h"

using nlohmann::json;
using namespace servertest;
using ::testing::HasSubstr;

namespace {

// One event as a test client reads it.
struct Ev {
  long long id = -1;  // -1: the event had no id (a missed count)
  std::string type;
  json data;
};

// Reads text/event-stream chunks into events.
class EventReader {
 public:
  // False from `on_event` stops the reading.
  bool feed(const char* p, std::size_t n, const std::function<bool(const Ev&)>& on_event) {
    buf_.append(p, n);
    std::size_t start = 0, nl;
    while ((nl = buf_.find('\n', start)) != std::string::npos) {
      std::string line = buf_.substr(start, nl - start);
      start = nl + 1;
      if (line.empty()) {
        if (!cur_.type.empty() && !on_event(cur_)) return false;
        cur_ = Ev{};
      } else if (line.rfind("id: ", 0) == 0) {
        cur_.id = std::stoll(line.substr(4));
      } else if (line.rfind("event: ", 0) == 0) {
        cur_.type = line.substr(7);
      } else if (line.rfind("data: ", 0) == 0) {
        cur_.data = json::parse(line.substr(6));
      }
    }
    buf_.erase(0, start);
    return true;
  }

 private:
  std::string buf_;
  Ev cur_;
};

// Milliseconds of the day of an event's "time" (the server's clock).
double clock_ms(const json& data) {
  const std::string t = data.at("time").get<std::string>();  // 2026-12-18T19:40:01.123Z
  return ((std::stoi(t.substr(11, 2)) * 60 + std::stoi(t.substr(14, 2))) * 60 + std::stoi(t.substr(17, 2))) * 1000.0 +
         std::stoi(t.substr(20, 3));
}

class ServerEvents : public ::testing::Test {
 protected:
  void start(Settings server, double clock_scale, Settings camera = camera_settings()) {
    dir_.write("camserver.conf", config_text(server, camera));
    server_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{"--config", dir_.file("camserver.conf")},
                                              ServerProcess::default_env(clock_scale));
    port_ = server_->wait_for_port();
    ASSERT_GT(port_, 0) << server_->err();
    ASSERT_TRUE(wait_for_image()) << server_->err();
  }

  std::unique_ptr<httplib::Client> client(int read_timeout_s = 10) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(read_timeout_s, 0);
    return c;
  }

  bool wait_for_image() {
    auto c = client();
    for (int i = 0; i < 3000; ++i) {
      auto r = c->Get("/api/locations/CAM1/image?format=raw");
      if (r && r->status == 200) return true;
      pause_ms(10);
    }
    return false;
  }

  // Reads the event stream (from after `last_id` when >= 0) until `on_event` says stop.
  httplib::Result read_events(long long last_id, const std::function<bool(const Ev&)>& on_event) const {
    httplib::Headers h;
    if (last_id >= 0) h.emplace("Last-Event-ID", std::to_string(last_id));
    EventReader reader;
    return client(30)->Get("/api/locations/CAM1/events", h,
                           [&](const char* p, std::size_t n) { return reader.feed(p, n, on_event); });
  }

  RunResult camctl(std::vector<std::string> args, double timeout_s = 60) {
    args.insert(args.begin(), {"--url", "http://127.0.0.1:" + std::to_string(port_)});
    return run_program(CAMCTL_PATH, args, {}, timeout_s);
  }

  ScratchDir dir_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

TEST_F(ServerEvents, CamctlSetWaitsForTheCameraAndExitsWithItsReasonWhenWithdrawn) {
  start(server_settings(), 20);
  auto r = camctl({"set", "--wait", "CAM1", "EXPOSURE", "0.1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "EXPOSURE = 0.1 (in force)\n");

  // The simulated camera refuses the high-capacity mode while it acquires.
  r = camctl({"set", "--wait", "--timeout", "30", "CAM1", "HIGHCAP.MODE", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("camctl: HIGHCAP.MODE: the camera withdrew 1 and keeps 0: "));
  const std::string reason = r.err.substr(r.err.find("keeps 0: ") + 9, r.err.size() - r.err.find("keeps 0: ") - 10);
  EXPECT_THAT(reason, HasSubstr("Error: "));
  EXPECT_THAT(server_->err(), HasSubstr("CAM1 " + reason));  // standard error as before

  // The same line in the location's log, with its level.
  r = camctl({"log", "CAM1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Z error " + std::string("set_high_capacity_mode\\(\\)")));

  r = camctl({"set", "--wait", "CAM1", "NO.SUCH", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("CAM1 has no property NO.SUCH"));
  r = camctl({"set", "--wait", "--timeout", "-1", "CAM1", "EXPOSURE", "0.1"});
  EXPECT_EQ(r.exit_code, 2);
}

// Texts the location keeps in a buffer (mode names, the cooler status)
// change without a notification of the framework; the stream has them all the same.
TEST_F(ServerEvents, BufferedTextsChangeAsValueEvents) {
  start(server_settings(), 20);
  auto c = client();
  auto name_now = [&] {
    auto r = c->Get("/api/locations/CAM1/properties/READ.MODE.NAME");
    return r && r->status == 200 ? json::parse(r->body).value("value", std::string()) : std::string();
  };
  const std::string before = name_now();
  ASSERT_FALSE(before.empty());
  std::atomic<bool> written{false};
  std::thread writer;
  json seen;
  read_events(-1, [&](const Ev& e) {
    if (!written.exchange(true)) {
      // the stream is open: the read mode changes to full vertical binning
      writer = std::thread([this] {
        auto w = client()->Put("/api/locations/CAM1/properties/READ.MODE", R"({"value": 0})", "application/json");
        EXPECT_TRUE(w && w->status == 200);
      });
    }
    // (the text the camera came up with may still be on its way: the change is a new text)
    if (e.type == "value" && e.data.value("name", "") == "READ.MODE.NAME" && e.data.value("value", "") != before) {
      seen = e.data;
      return false;
    }
    return true;
  });
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(seen.is_object()) << "no value event of READ.MODE.NAME with a new text";
  EXPECT_EQ(seen["value"], name_now());
}

TEST_F(ServerEvents, CamctlWatchTriggerAndFollowTheLog) {
  start(server_settings(), 20);
  auto r = camctl({"watch", "--count", "40", "CAM1"});  // every event
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 40) << r.out;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("image [0-9]+ \\(frame [0-9]+, 512x512\\)"));

  r = camctl({"trigger", "CAM1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "CAM1: trigger fired\n");

  // log -f follows: a line printed later shows up (the change line of a write).
  std::thread writer([&] {
    pause_ms(500);
    client()->Put("/api/locations/CAM1/properties/SAVE.IMAGE", "{\"value\": 0}", "application/json");
  });
  r = camctl({"log", "-f", "CAM1"}, 3);
  writer.join();
  EXPECT_EQ(r.exit_code, -1);  // still following when stopped
  EXPECT_THAT(r.out, HasSubstr("info SAVE.IMAGE changed from 0 to 0 by api@127.0.0.1:"));
}

// camctl stream follows the location's frame stream (the frames the camera
// writes): a line per frame, the frames of the run in order with no gap.
TEST_F(ServerEvents, CamctlStreamPrintsEveryFrameOfTheRunInOrder) {
  const std::string endpoint = "ipc://" + dir_.file("data") + "/sockets/frames";
  start(server_settings(), 20, with(camera_settings(), {{"STREAM.ENDPOINT", "\"" + endpoint + "\""}, {"SAVE.IMAGE", "1"}}));
  auto r = camctl({"stream", "--count", "30", endpoint}, 60);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  long long frames = 0, last_index = -1;
  const std::regex frame_line(R"(run [0-9]+ index ([0-9]+) frame [0-9]+ 512x512 [0-9.]+ fps gaps 0 lost 0)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.rfind("series-", 0) == 0) continue;
    ASSERT_TRUE(std::regex_match(line, m, frame_line)) << line;
    const long long index = std::stoll(m[1]);
    if (last_index >= 0) {
      EXPECT_EQ(index, last_index + 1) << r.out;
    }
    last_index = index;
    ++frames;
  }
  EXPECT_EQ(frames, 30) << r.out;

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"stream", "--count", "x", endpoint},
                                              {"stream", "--pattern", "dealer", endpoint},
                                              {"stream"}}) {
    r = camctl(bad);
    EXPECT_EQ(r.exit_code, 2) << bad[1];
  }
}

// Fifty clients on the event stream, one of which never reads: each of the
// others receives every event, in order, none missed; the slow one holds up
// neither them nor the camera, whose image rate stays what it was. The rate
// is compared with the 49 readers running before and after the slow one
// joins, so that the readers' own load on the machine counts on both sides.
// An event-stream request from `source` (a loopback address) on a raw
// socket: the socket and the reply's status, with what was read after the
// head so far.
struct RawStream {
  int fd = -1;
  int status = 0;
  std::string body;
  ~RawStream() {
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<RawStream> open_raw(int port, const char* source, const char* method = "GET") {
  auto s = std::make_unique<RawStream>();
  s->fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(s->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return s;
  const std::string req = std::string(method) +
                          " /api/locations/CAM1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n\r\n";
  if (write(s->fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return s;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(s->fd, buf, sizeof buf);
    if (n <= 0) return s;
    got.append(buf, static_cast<std::size_t>(n));
  }
  s->status = std::stoi(got.substr(9, 3));
  s->body = got.substr(got.find("\r\n\r\n") + 4);
  return s;
}

int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// One address gets its share of the event slots (a quarter of them), so
// other clients keep theirs; HEAD is answered with the head alone and takes
// no slot; the streams hold no thread each, and a slot comes back when its
// client goes.
TEST_F(ServerEvents, OneAddressGetsItsShareHeadTakesNoSlotAndStreamsHoldNoThread) {
  start(with(server_settings(), {{"event_clients", "16"}}), 20);
  const int threads_before = threads_of(server_->pid());
  ASSERT_GT(threads_before, 0);
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(open_raw(port_, "127.0.0.2"));
    EXPECT_EQ(streams.back()->status, 200) << i;
  }
  auto extra = open_raw(port_, "127.0.0.2");
  EXPECT_EQ(extra->status, 503);
  EXPECT_THAT(extra->body, HasSubstr("too many event clients from this address (at most 4)"));
  for (int i = 0; i < 6; ++i) {
    auto head = open_raw(port_, "127.0.0.3", "HEAD");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
  }
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 4; ++i) {
      streams.push_back(open_raw(port_, source));
      EXPECT_EQ(streams.back()->status, 200) << source << " " << i;
    }
  EXPECT_EQ(open_raw(port_, "127.0.0.6")->status, 503);  // all sixteen taken
  // Each stream is served: its first bytes arrive, with no thread of its own.
  for (auto& s : streams) {
    char buf[512];
    while (s->body.find("retry: ") == std::string::npos) {
      const ssize_t n = read(s->fd, buf, sizeof buf);
      ASSERT_GT(n, 0);
      s->body.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_LE(threads_of(server_->pid()), threads_before + 2);
  streams.clear();  // the clients go: their places come back
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = open_raw(port_, "127.0.0.6")->status == 200;
    if (!back) pause_ms(10);
  }
  EXPECT_TRUE(back);
}

// What one reader of the fan-out test got.
struct Got {
  std::vector<long long> ids;
  std::vector<Ev> images;
  int missed = 0;
  std::atomic<int> count{0};
  std::atomic<long long> last_id{-1};
};

// Frames per second of server clock, from image events a reader got.
double frame_rate(const std::vector<Ev>& images) {
  const Ev &a = images.front(), &b = images.back();
  return (b.data["frame"].get<double>() - a.data["frame"].get<double>()) * 1000.0 /
         (clock_ms(b.data) - clock_ms(a.data));
}

// Waits until every reader has half its events; the oldest and the newest of
// their newest events then.
std::pair<long long, long long> newest_at_half(const std::vector<Got>& got, int events) {
  for (int i = 0; i < 12000; ++i) {
    bool half = true;
    for (const Got& g : got) half = half && g.count >= events / 2;
    if (half) break;
    pause_ms(10);
  }
  long long from = -1, to = -1;
  for (const Got& g : got) {
    const long long id = g.last_id;
    from = from < 0 ? id : std::min(from, id);
    to = std::max(to, id);
  }
  return {from, to};
}

// A client that never reads: its request for the events after `start_id` is
// sent on `fd`, its socket never read. Whether the request went out.
bool ask_and_never_read(int fd, int port, long long start_id) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string req = "GET /api/locations/CAM1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nLast-Event-ID: " + std::to_string(start_id) + "\r\n\r\n";
  return connected && send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size());
}

// Every event in order, none missed, and the camera's rate after the lazy
// client joined at least half of what it was before.
void expect_every_event_and_the_rate(const Got& g, const std::vector<long long>& expected, long long joined_from,
                                     long long joined_to) {
  EXPECT_EQ(g.missed, 0);
  EXPECT_EQ(g.ids, expected);
  std::vector<Ev> before, after;
  for (const Ev& e : g.images) {
    if (e.id <= joined_from) before.push_back(e);
    if (e.id > joined_to) after.push_back(e);
  }
  ASSERT_GE(before.size(), 100u);
  ASSERT_GE(after.size(), 100u);
  // A client that blocked the camera would stop it; half the rate leaves
  // room for what a loaded machine and a sanitizer build cost.
  EXPECT_GT(frame_rate(after), 0.5 * frame_rate(before)) << "before: " << frame_rate(before);
}

TEST_F(ServerEvents, FiftyClientsOneNeverReadingTheOthersGetEveryEventAndAcquisitionKeepsItsRate) {
  constexpr int kClients = 50, kEvents = 3000;
  // Clock scale 5: a frame every 18 ms of real time, so that a reader
  // thread or a busy machine taking the camera's thread off the processor
  // for a moment does not cost it frames.
  start(with(server_settings(),
             {{"event_clients", "60"}, {"event_clients_per_address", "60"}, {"event_backlog", "100000"}}),
        5);
  long long start_id = -1;
  int images_seen = 0;
  read_events(-1, [&](const Ev& e) {
    images_seen += e.type == "image";
    start_id = e.id;
    return images_seen < 10;
  });
  ASSERT_EQ(images_seen, 10);

  std::vector<Got> got(kClients - 1);
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients - 1; ++c) {
    readers.emplace_back([&, c] {
      read_events(start_id, [&](const Ev& e) {
        if (e.id < 0) ++got[c].missed;
        got[c].ids.push_back(e.id);
        if (e.type == "image") got[c].images.push_back(e);
        got[c].last_id = e.id;
        ++got[c].count;
        return got[c].ids.size() < static_cast<std::size_t>(kEvents);
      });
      got[c].count = kEvents;  // also when the stream ended early: the checks below say so
    });
  }
  // Half-way through, the client that never reads joins.
  const auto [joined_from, joined_to] = newest_at_half(got, kEvents);  // the readers' newest events as it joined
  int lazy = socket(AF_INET, SOCK_STREAM, 0);
  const bool lazy_asked = ask_and_never_read(lazy, port_, start_id);
  for (auto& t : readers) t.join();
  close(lazy);
  ASSERT_TRUE(lazy_asked);

  std::vector<long long> expected(kEvents);
  for (int i = 0; i < kEvents; ++i) expected[i] = start_id + 1 + i;
  for (int c = 0; c < kClients - 1; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    expect_every_event_and_the_rate(got[c], expected, joined_from, joined_to);
  }
}

}  // namespace
