// The frame stream with the simulated camera: every frame of a capture at
// full rate arrives with its metadata over push (split between two workers)
// and over pub; a consumer that stops reading makes the loss counter move
// while the camera and the file writer keep going.
#include <gtest/gtest.h>
#include <zmq.h>

#include <malloc.h>
#include <unistd.h>
#include <atomic>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acq_test_util.h"
#include "frame_stream.h"
#include "qcamsim/control.h"
#include "quorin_fixture.h"
#include "varox/camera_server.h"

namespace {

using acq_test::eventually;
using nlohmann::json;

TEST(StreamEndpoint, LoopbackUnlessRemoteIsAllowed) {
  struct Case {
    const char* endpoint;
    bool remote, ok;
  } cases[] = {
      {"", false, true},  // off
      {"tcp://127.0.0.1:5555", false, true},
      {"tcp://localhost:5555", false, true},
      {"tcp://[::1]:5555", false, true},
      {"ipc:///tmp/cam.stream", false, true},
      {"inproc://cam", false, true},
      {"tcp://*:5555", false, false},
      {"tcp://*:5555", true, true},
      {"tcp://0.0.0.0:5555", false, false},
      {"tcp://eth0:5555", false, false},
      {"tcp://192.0.2.7:5555", true, true},
      {"tcp://127.0.0.1", false, false},
      {"tcp://127.0.0.1:", false, false},
      {"udp://127.0.0.1:5555", false, false},
      {"ipc://", false, false},
      {"127.0.0.1:5555", true, false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(varox::detail::check_stream_endpoint(c.endpoint, c.remote, &error), c.ok)
        << c.endpoint << " remote " << c.remote << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.endpoint;
    }
  }
  EXPECT_TRUE(varox::detail::check_stream_pattern("pub", nullptr));
  EXPECT_FALSE(varox::detail::check_stream_pattern("PUSH", nullptr));
}

TEST(StreamMessages, HeadersAreJsonWithTheWholeMetadata) {
  varox::Frame f;
  f.width = 4, f.height = 2;
  f.meta.location = "CAM \"1\"";
  f.meta.run = 3, f.meta.index = 7, f.meta.frame = 12, f.meta.event = 99;
  f.meta.hbin = 2, f.meta.vbin = 4, f.meta.x_start = 1, f.meta.x_end = 8, f.meta.y_start = 1, f.meta.y_end = 8;
  f.meta.camera_model = "model";
  const json h = json::parse(varox::detail::stream_frame_header(f));
  EXPECT_EQ(h["type"], "frame");
  EXPECT_EQ(h["version"], varox::detail::stream_format_version);
  EXPECT_EQ(h["location"], "CAM \"1\"");
  EXPECT_EQ(h["frame"], 12);
  EXPECT_EQ(h["index"], 7);
  EXPECT_EQ(h["event"], 99);
  EXPECT_EQ(h["pixel_type"], "uint16");
  EXPECT_EQ(h["binning"], json::array({2, 4}));
  EXPECT_EQ(h["region"]["x_end"], 8);
  EXPECT_EQ(h["meta"], json::parse(varox::frame_meta_json(f.meta)));
  const json e = json::parse(varox::detail::stream_series_end("CAM", 3, 5, 2, 7));
  EXPECT_EQ(e["type"], "series-end");
  EXPECT_EQ(e["frames_sent"], 5);
  EXPECT_EQ(e["frames_lost"], 2);
  EXPECT_EQ(e["frames"], 7);
}

// What one receiving socket got.
struct Received {
  std::vector<json> frames;  // headers, with "stamp" (the simulator's number in the pixels) added
  std::vector<json> series;  // series-start and series-end messages
  int bad = 0;               // malformed messages
};

// A receiving socket on its own thread until stop is set.
class Receiver {
 public:
  Receiver(void* ctx, int type, const std::string& endpoint) {
    sock_ = zmq_socket(ctx, type);
    if (type == ZMQ_SUB) zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0);
    const int hwm = 100000;
    zmq_setsockopt(sock_, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_connect(sock_, endpoint.c_str());
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // A test that stops at a failed assertion still ends the thread and closes
  // the socket: the failure is reported instead of an abort, and the
  // context's termination does not wait for an open socket.
  ~Receiver() { finish(); }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  Received finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sock_) zmq_close(sock_);
    sock_ = nullptr;
    return std::move(got_);
  }
  std::atomic<int> ends{0}, frames{0};

 private:
  void run() {
    const int timeout = 50;
    zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    while (!stop_) {
      std::vector<std::string> parts;
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, sock_, 0) < 0) {
        zmq_msg_close(&m);
        continue;
      }
      for (;;) {
        parts.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
        if (!zmq_msg_more(&m)) break;
        zmq_msg_recv(&m, sock_, 0);
      }
      zmq_msg_close(&m);
      take(parts);
    }
  }
  void take(const std::vector<std::string>& parts) {
    json h = json::parse(parts[0], nullptr, false);
    if (h.is_discarded() || !h.contains("type")) return void(++got_.bad);
    if (h["type"] != "frame") {
      if (h["type"] == "series-end") ++ends;
      got_.series.push_back(std::move(h));
      return;
    }
    const std::size_t n = h["width"].get<std::size_t>() * h["height"].get<std::size_t>();
    if (parts.size() != 2 || parts[1].size() != n * 2) return void(++got_.bad);
    std::vector<std::uint16_t> px(n);
    std::memcpy(px.data(), parts[1].data(), n * 2);
    auto stamp = qcamsim::decode_frame_number(px.data(), h["width"].get<std::size_t>());
    if (!stamp) return void(++got_.bad);
    h["stamp"] = *stamp;
    got_.frames.push_back(std::move(h));
    ++frames;
  }
  void* sock_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Received got_;
};

// More than the frames of any capture below, the warm-up included.
constexpr int kPoolFrames = 12000;

class FrameStream : public acq_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The camera's 200 frames per second of clock time are 800 per second
    // of real time: the stream's queue (4096 frames) holds five seconds of
    // them when two busy cores leave the stream thread behind.
    varox::clock::set_scale(4);
    varox::Server::instance().set_update_period(10000);
    ctx_ = zmq_ctx_new();
    endpoint_ = "ipc://" + data_dir_ + "/sockets/stream";
  }
  void TearDown() override {
    varox::Server::instance().stop();
    varox::Server::instance().set_frame_memory(varox::detail::default_frame_memory);
    DataDirTest::TearDown();
    zmq_ctx_term(ctx_);
  }
  void start_camera(const std::string& pattern, int hwm, int width = 32, int height = 16,
                    const std::string& exposure = "0.005") {
    configure({{"EXPOSURE", exposure},
               {"ACQ.MODE", "5"},
               {"READ.MODE", "4"},
               {"HBIN", "1"},
               {"VBIN", "1"},
               {"X.START", "1"},
               {"X.END", std::to_string(width)},
               {"Y.START", "1"},
               {"Y.END", std::to_string(height)}});
    if (HasFatalFailure()) return;
    bring_up();
    ASSERT_TRUE(is_up()) << quorin_test::join(lines());
    // The endpoint last: it switches the stream on, which then binds once,
    // with this pattern and mark. Set first, it binds a push socket that the
    // next setting replaces; a subscriber that connected to that one in
    // between (a peer of the wrong type) was seen never to reach the pub
    // socket that followed.
    cam().stream_pattern_.set_value(pattern);
    cam().stream_hwm_.set_value(hwm);
    cam().stream_endpoint_.set_value(endpoint_);
    // Every frame of a capture fits in the pool (frames of 1 KiB): a stall
    // of the disk or of the receivers on a busy machine, however long, drops
    // no frame before it reaches the stream, so the counts below are exact.
    cam().frame_pool_.set_value(kPoolFrames);
    ASSERT_FALSE(varox::Server::instance().start());
  }
  // A capture of n frames, waited for until every frame has left the file
  // writer and the stream. A frame goes to the writer before the stream, so
  // the last one may be written before the stream has it: the stream's own
  // count of the frames it sent or lost says when it has them all.
  void capture(int n) {
    const std::uint64_t before = cam().stream_frames_sent() + cam().stream_frames_lost();
    acq_test::capture_and_wait_written(cam(), n);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] {
      return cam().stream_frames_sent() + cam().stream_frames_lost() >= before + static_cast<std::uint64_t>(n);
    }));
    ASSERT_TRUE(cam().wait_stream_idle(static_cast<std::int64_t>(60000 * varox::clock::scale())));
  }
  // The socket is bound before the receivers connect.
  void bind_stream() {
    ASSERT_TRUE(eventually([&] { return cam().stream_bound(); }));
  }
  // The camera on a push stream with a mark no capture here reaches, and the
  // socket bound.
  void start_push_stream() {
    start_camera("push", 20000);
    if (HasFatalFailure()) return;
    bind_stream();
  }
  void* ctx_ = nullptr;
  std::string endpoint_;
};

// Frames in pipeline order: every index of each run once (a busy machine
// may see the camera start a new run within a capture), n in all, frame
// counters and pixel stamps never going back, metadata as configured.
void expect_every_frame(std::vector<json> frames, int n) {
  std::sort(frames.begin(), frames.end(), [](const json& a, const json& b) {
    return std::pair(a["run"].get<int>(), a["index"].get<int>()) < std::pair(b["run"].get<int>(), b["index"].get<int>());
  });
  ASSERT_EQ(static_cast<int>(frames.size()), n);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const json& f = frames[i];
    ASSERT_EQ(f["width"], 32);
    ASSERT_EQ(f["height"], 16);
    ASSERT_EQ(f["frame"], f["meta"]["frame"]);
    ASSERT_EQ(f["meta"]["x_end"], 32);
    ASSERT_EQ(f["meta"]["acq_mode_name"], "run till abort");
    const bool first_of_run = i == 0 || frames[i - 1]["run"] != f["run"];
    if (first_of_run) {
      ASSERT_EQ(f["index"], 1);
      continue;
    }
    const json& prev = frames[i - 1];
    ASSERT_EQ(f["index"], prev["index"].get<int>() + 1);
    ASSERT_GE(f["stamp"], prev["stamp"]);
    ASSERT_GT(f["frame"], prev["frame"]);
  }
}

// The series-end messages account for n frames sent, none lost.
void expect_series_ends(const std::vector<json>& series, int n) {
  int sent = 0, lost = 0, frames = 0;
  for (const json& s : series) {
    if (s["type"] != "series-end") continue;
    sent += s["frames_sent"].get<int>();
    lost += s["frames_lost"].get<int>();
    frames += s["frames"].get<int>();
  }
  std::string all;
  for (const json& s : series) all += s.dump() + "\n";
  EXPECT_EQ(sent, n) << all;
  EXPECT_EQ(lost, 0) << all;
  EXPECT_EQ(frames, n) << all;
}

TEST_F(FrameStream, PushSplitsEveryFrameOfACaptureBetweenTwoWorkers) {
  start_push_stream();
  if (HasFatalFailure()) return;
  Receiver a(ctx_, ZMQ_PULL, endpoint_), b(ctx_, ZMQ_PULL, endpoint_);
  a.start();
  b.start();
  acq_test::pause_real_ms(200);  // both connected before the run
  constexpr int n = 10000;
  capture(n);
  if (HasFatalFailure()) return;
  // Every series-end, once the camera's run is over, and every frame: the
  // worker without the series-end may still be reading.
  ASSERT_TRUE(eventually([&] { return !cam().run_is_open(cam().current_run()); }, 30.0));
  ASSERT_TRUE(eventually([&] { return a.ends + b.ends >= 1 && a.frames + b.frames >= n; }, 120.0))
      << a.frames + b.frames << " frames";
  acq_test::pause_real_ms(300);
  Received ra = a.finish(), rb = b.finish();
  EXPECT_EQ(ra.bad + rb.bad, 0);
  EXPECT_GT(ra.frames.size(), n / 10u);  // both workers took part
  EXPECT_GT(rb.frames.size(), n / 10u);
  std::vector<json> all = ra.frames;
  all.insert(all.end(), rb.frames.begin(), rb.frames.end());
  expect_every_frame(all, n);
  EXPECT_EQ(cam().stream_frames_lost(), 0u);
  std::vector<json> series = ra.series;
  series.insert(series.end(), rb.series.begin(), rb.series.end());
  expect_series_ends(series, n);
}

TEST_F(FrameStream, PubGivesASubscriberEveryFrame) {
  start_camera("pub", 20000);
  if (HasFatalFailure()) return;
  bind_stream();
  if (HasFatalFailure()) return;
  Receiver sub(ctx_, ZMQ_SUB, endpoint_);
  sub.start();
  // Short captures until the subscription has reached the publisher; the
  // frames of those runs are left out below.
  for (int i = 0; i < 100 && sub.frames == 0; ++i) {
    capture(3);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return !cam().run_is_open(cam().current_run()); }, 30.0));
    acq_test::pause_real_ms(50);
  }
  ASSERT_GT(sub.frames, 0);
  const std::uint64_t warm_up_run = cam().current_run();
  const int ends_before = sub.ends;
  constexpr int n = 10000;
  capture(n);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return !cam().run_is_open(cam().current_run()); }, 30.0));
  ASSERT_TRUE(eventually([&] { return sub.ends > ends_before; }, 120.0));
  acq_test::pause_real_ms(300);
  Received r = sub.finish();
  auto warm_up = [&](const json& m) { return m["run"].get<std::uint64_t>() <= warm_up_run; };
  std::erase_if(r.frames, warm_up);
  std::erase_if(r.series, warm_up);
  EXPECT_EQ(r.bad, 0);
  expect_every_frame(r.frames, n);
  EXPECT_EQ(cam().stream_frames_lost(), 0u);
  ASSERT_FALSE(r.series.empty());
  EXPECT_EQ(r.series.front()["type"], "series-start");
  EXPECT_EQ(r.series.front()["run"], r.frames.front()["run"]);
  EXPECT_EQ(r.series.back()["type"], "series-end");
  expect_series_ends(r.series, n);
}

// Files present below the location's data directory.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

// SAVE.IMAGE decides the files only: with it off the stream still gets every
// frame the camera reads, and nothing is written.
TEST_F(FrameStream, EveryFrameReachesTheStreamWithoutFiles) {
  start_camera("push", 20000);
  if (HasFatalFailure()) return;
  ASSERT_EQ(cam().save_files_.value(), 0);
  bind_stream();
  if (HasFatalFailure()) return;
  Receiver r(ctx_, ZMQ_PULL, endpoint_);
  r.start();
  acq_test::pause_real_ms(200);
  constexpr int n = 2000;
  cam().start_.set_value(1);
  ASSERT_TRUE(eventually([&] { return r.frames >= n; }, 120.0)) << r.frames << " frames";
  cam().start_.set_value(0);
  ASSERT_TRUE(eventually([&] { return !cam().run_is_open(cam().current_run()); }, 30.0));
  ASSERT_TRUE(cam().wait_stream_idle(static_cast<std::int64_t>(60000 * varox::clock::scale())));
  const auto sent = static_cast<int>(cam().stream_frames_sent());
  ASSERT_TRUE(eventually([&] { return r.frames >= sent; }, 60.0));
  Received got = r.finish();
  EXPECT_EQ(got.bad, 0);
  EXPECT_GE(sent, n);
  expect_every_frame(got.frames, sent);
  EXPECT_EQ(cam().stream_frames_lost(), 0u);
  EXPECT_EQ(cam().frames_written_.value(), 0);
  EXPECT_EQ(files_below(cam().data_directory()), std::vector<std::string>{});
}

// The file writer slowed far below the camera's rate, beside the stream: the
// stream gets every frame while the writer is still behind, and the writer
// catches up without losing one either.
TEST_F(FrameStream, ASlowFileWriterLeavesTheStreamUnharmed) {
  start_push_stream();
  if (HasFatalFailure()) return;
  Receiver r(ctx_, ZMQ_PULL, endpoint_);
  r.start();
  acq_test::pause_real_ms(200);
  // 5 frames/s of clock time against the camera's 200: far behind the stream
  // however slow the build or the machine makes the camera.
  cam().set_writer_slowdown_us(200000);
  cam().save_files_.set_value(1);
  constexpr int n = 2000;
  cam().start_.set_value(1);
  ASSERT_TRUE(eventually([&] { return r.frames >= n; }, 120.0)) << r.frames << " frames";
  cam().save_files_.set_value(0);
  cam().start_.set_value(0);
  const int written_when_streamed = cam().frames_written_.value();
  cam().set_writer_slowdown_us(0);
  ASSERT_TRUE(eventually([&] { return !cam().run_is_open(cam().current_run()); }, 30.0));
  ASSERT_TRUE(cam().wait_stream_idle(static_cast<std::int64_t>(60000 * varox::clock::scale())));
  ASSERT_TRUE(cam().wait_files_written(static_cast<std::int64_t>(60000 * varox::clock::scale())));
  const auto sent = static_cast<int>(cam().stream_frames_sent());
  ASSERT_TRUE(eventually([&] { return r.frames >= sent; }, 60.0));
  Received got = r.finish();
  EXPECT_LT(written_when_streamed, n / 2);  // the writer was far behind the stream
  expect_every_frame(got.frames, sent);
  EXPECT_EQ(cam().stream_frames_lost(), 0u);
  EXPECT_EQ(cam().frames_dropped_.value(), 0);
  EXPECT_GE(cam().frames_written_.value(), n);
}

TEST_F(FrameStream, AStalledConsumerLosesFramesWhileCameraAndFilesKeepUp) {
  start_camera("push", 5);
  if (HasFatalFailure()) return;
  bind_stream();
  if (HasFatalFailure()) return;
  // Connected, never reading, with small buffers of its own.
  void* stalled = zmq_socket(ctx_, ZMQ_PULL);
  const int hwm = 5, buf = 4096;
  zmq_setsockopt(stalled, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(stalled, ZMQ_RCVBUF, &buf, sizeof buf);
  zmq_connect(stalled, endpoint_.c_str());
  acq_test::pause_real_ms(200);
  const std::uint64_t sent_before = cam().stream_frames_sent(), lost_before = cam().stream_frames_lost();
  constexpr int n = 2000;
  capture(n);
  const std::uint64_t sent = cam().stream_frames_sent() - sent_before, lost = cam().stream_frames_lost() - lost_before;
  zmq_close(stalled);
  if (HasFatalFailure()) return;
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(sent + lost, static_cast<std::uint64_t>(n));
  EXPECT_EQ(cam().stream_lost_.value(), static_cast<int>(cam().stream_frames_lost()));
  // The camera and the file writer did not wait for the stream.
  EXPECT_EQ(cam().frames_dropped_.value(), 0);
  EXPECT_EQ(cam().file_errors_.value(), 0);
  EXPECT_EQ(cam().run_frames(cam().current_run()), static_cast<std::uint64_t>(n));
}

}  // namespace

namespace {

// Resident memory of this process in bytes.
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Sanitizer builds keep freed memory in quarantine: their resident size says
// nothing about what the server holds.
constexpr bool kResidentSizeMeaningful =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// A peer that subscribes to far more topics than any reader needs.
void flood_subscriptions(void* sock, int count, std::atomic<bool>& stop) {
  for (int i = 0; i < count && !stop; ++i) {
    char topic[32];
    const int n = std::snprintf(topic, sizeof topic, "\x01topic-%08d", i);
    while (zmq_send(sock, topic, static_cast<std::size_t>(n), ZMQ_DONTWAIT) < 0 && !stop) acq_test::pause_real_ms(1);
  }
}

// A subscriber to everything that never reads, with a small queue and socket buffer.
void* stalled_subscriber(void* ctx, const std::string& endpoint) {
  void* stalled = zmq_socket(ctx, ZMQ_SUB);
  const int hwm = 5, buf = 4096;
  zmq_setsockopt(stalled, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(stalled, ZMQ_RCVBUF, &buf, sizeof buf);
  zmq_setsockopt(stalled, ZMQ_SUBSCRIBE, "", 0);
  zmq_connect(stalled, endpoint.c_str());
  return stalled;
}

// The most frame memory held and the most resident memory, sampled every
// 10 ms until `stop`.
struct Peaks {
  std::atomic<std::size_t> held{0}, rss{0};
};

std::thread sample_peaks(std::function<std::size_t()> held_now, Peaks& peaks, std::atomic<bool>& stop) {
  return std::thread([held_now, &peaks, &stop] {
    while (!stop) {
      peaks.held = std::max(peaks.held.load(), held_now());
      peaks.rss = std::max(peaks.rss.load(), resident_bytes());
      acq_test::pause_real_ms(10);
    }
  });
}

}  // namespace

// A subscriber that never reads and a peer flooding subscriptions, while
// 512x512 frames are written and streamed: the frames the stream holds stay
// within its budget, the writer loses nothing, every frame not sent is
// counted, the flooding peer is disconnected, and the memory comes back once
// both are gone.
TEST_F(FrameStream, AStalledSubscriberAndASubscriptionFloodStayWithinTheBudget) {
  constexpr std::size_t budget = std::size_t{64} << 20;
  varox::Server::instance().set_frame_memory(budget);
  start_camera("pub", 1000, 512, 512, "0.02");
  if (HasFatalFailure()) return;
  bind_stream();
  if (HasFatalFailure()) return;
  cam().save_files_.set_value(1);
  const std::size_t rss_before = resident_bytes();
  void* stalled = stalled_subscriber(ctx_, endpoint_);
  void* flood = zmq_socket(ctx_, ZMQ_XSUB);
  const int linger = 0;
  zmq_setsockopt(flood, ZMQ_LINGER, &linger, sizeof linger);
  zmq_connect(flood, endpoint_.c_str());
  std::atomic<bool> stop{false};
  std::thread flooder([&] { flood_subscriptions(flood, 300000, stop); });
  Peaks peaks;
  std::thread sampler = sample_peaks([this] { return cam().frame_bytes_in_use(); }, peaks, stop);
  acq_test::pause_real_ms(300);  // the subscription has reached the publisher
  const std::uint64_t sent_before = cam().stream_frames_sent(), lost_before = cam().stream_frames_lost();
  constexpr int n = 200;
  capture(n);
  stop = true;
  flooder.join();
  sampler.join();
  if (HasFatalFailure()) return;
  const std::uint64_t sent = cam().stream_frames_sent() - sent_before, lost = cam().stream_frames_lost() - lost_before;
  EXPECT_EQ(sent + lost, static_cast<std::uint64_t>(n));
  EXPECT_GT(lost, 0u);  // the stalled subscriber held the stream's whole share
  EXPECT_EQ(cam().stream_lost_.value(), static_cast<int>(cam().stream_frames_lost()));
  EXPECT_EQ(cam().frames_dropped_.value(), 0);
  EXPECT_EQ(cam().file_errors_.value(), 0);
  EXPECT_GE(cam().stream_peers_refused(), 1u);
  EXPECT_EQ(cam().stream_refused_.value(), static_cast<int>(cam().stream_peers_refused()));
  constexpr std::size_t frame = 512 * 512 * 2 + varox::detail::frame_overhead_bytes;
  EXPECT_LE(peaks.held.load(), budget + budget / 8 + frame);
  if (kResidentSizeMeaningful) {
    EXPECT_LE(peaks.rss.load(), rss_before + budget + (std::size_t{24} << 20))
        << "before " << (rss_before >> 20) << " MiB, at most " << (peaks.rss.load() >> 20) << " MiB";
  }
  zmq_close(stalled);
  zmq_close(flood);
  // All but the newest image, which the live view keeps.
  ASSERT_TRUE(eventually([&] { return cam().frame_bytes_in_use() <= frame; }, 30.0)) << cam().frame_bytes_in_use();
  if (kResidentSizeMeaningful) {
    // Frames kept for reuse (an eighth of the budget) and the allocator's
    // slack. The test's own sockets (the flooding one kept every topic it
    // sent) are memory of this process too: what they free goes back as well.
    ASSERT_TRUE(eventually(
        [&] {
          malloc_trim(0);
          return resident_bytes() <= rss_before + budget / 8 + (std::size_t{24} << 20);
        },
        10.0))
        << "before " << (rss_before >> 20) << " MiB, after " << (resident_bytes() >> 20) << " MiB";
  }
}

// Captures in a row, with the stream on: each one is complete only when every
// file it lists is there under its final name, with nothing left under a
// temporary one, and its ledger has this capture's counts.
TEST_F(FrameStream, FiftyCapturesInARowEachListsItsFilesInPlace) {
  start_push_stream();
  if (HasFatalFailure()) return;
  Receiver r(ctx_, ZMQ_PULL, endpoint_);
  r.start();
  acq_test::pause_real_ms(200);
  const char* formats[] = {"tiff", "hdf5", "fits-cube"};
  std::uint64_t last_id = 0;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    cam().file_format_.set_value(formats[i % 3]);
    EqData in, out;
    in.set(2);
    cam().capture_count_.set(nullptr, &in, &out, &cam());
    ASSERT_EQ(out.error(), 0);
    ASSERT_TRUE(eventually([&] { return cam().capture_done_.value() == 1; }, 60.0));
    const json ledger = json::parse(cam().capture_ledger_.value());
    std::vector<std::string> temporary;
    for (const std::string& f : files_below(cam().data_directory()))
      if (f.find(".part") != std::string::npos) temporary.push_back(f);
    EXPECT_EQ(temporary, std::vector<std::string>{});
    ASSERT_FALSE(ledger["files"].empty()) << ledger.dump();
    for (const auto& f : ledger["files"]) {
      EXPECT_TRUE(std::filesystem::is_regular_file(f.get<std::string>())) << f;
      EXPECT_TRUE(seen.insert(f.get<std::string>()).second) << f << " listed twice";
    }
    EXPECT_GT(ledger["capture"].get<std::uint64_t>(), last_id);
    last_id = ledger["capture"].get<std::uint64_t>();
    EXPECT_EQ(ledger["frames_acquired"], 2);
    EXPECT_EQ(
        ledger["frames_written"].get<int>() + ledger["frames_dropped"].get<int>() + ledger["file_errors"].get<int>(), 2)
        << ledger.dump();
    EXPECT_EQ(ledger["frames_streamed"].get<int>() + ledger["frames_lost"].get<int>(), 2) << ledger.dump();
    EXPECT_EQ(ledger["consumers"]["stream"]["on"], true);
    EXPECT_EQ(ledger["files"].size(), std::string(formats[i % 3]) == "tiff" ? 2u : 1u) << ledger.dump();
    if (HasFailure()) return;
  }
}
