// Stream rows: frames of a location's pipeline sent over the ZeroMQ frame
// stream (push) to a consumer process on loopback, against the loopback
// bandwidth of ZeroMQ messages of the same size measured in the same run;
// then losses at the camera rates. The consumer is this program started
// again with --consume.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_camera.h"
#include "measure.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace frame_path {
namespace {

// Frame numbers of the warm-up frames, above those of any measured run.
constexpr std::uint64_t kWarmUp = 1000000;

double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A loopback port nobody listens on now.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

std::string self_exe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// What the consumer saw of the measured run.
struct Received {
  long frames = 0, gaps = 0;
  double bytes = 0, seconds = 0;
  bool ok = false;
};

// Starts the consumer; its one result line is read by finish().
FILE* start_consumer(const std::string& mode, const std::string& endpoint, int expect) {
  const std::string cmd = "'" + self_exe() + "' --consume " + mode + " " + endpoint + " " + std::to_string(expect);
  return popen(cmd.c_str(), "r");
}

Received finish(FILE* p) {
  Received r;
  if (!p) return r;
  char line[256] = {};
  if (std::fgets(line, sizeof line, p))
    r.ok = std::sscanf(line, "%ld %lf %lf %ld", &r.frames, &r.bytes, &r.seconds, &r.gaps) == 4;
  pclose(p);
  return r;
}

// Loopback bandwidth: `n` messages of `bytes` through a PUSH socket (sent
// without a copy, as the stream sends pixels) to the consumer process.
Received loopback(std::size_t bytes, int n) {
  const std::string ep = "tcp://127.0.0.1:" + std::to_string(free_port());
  void* ctx = zmq_ctx_new();
  void* push = zmq_socket(ctx, ZMQ_PUSH);
  int linger = 0, send_timeout_ms = 10000;  // no consumer: the row fails instead of hanging
  zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(push, ZMQ_SNDTIMEO, &send_timeout_ms, sizeof send_timeout_ms);
  Received r;
  if (zmq_bind(push, ep.c_str()) == 0) {
    FILE* p = start_consumer("raw", ep, n);
    std::vector<unsigned char> buf(bytes, 0x5A);
    for (int i = 0; i < n; ++i) {
      zmq_msg_t m;
      zmq_msg_init_data(&m, buf.data(), bytes, nullptr, nullptr);
      if (zmq_msg_send(&m, push, 0) < 0) {
        zmq_msg_close(&m);
        break;
      }
    }
    r = finish(p);
  }
  zmq_close(push);
  zmq_ctx_term(ctx);
  return r;
}

void fill(std::uint16_t* px, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) px[i] = static_cast<std::uint16_t>(500 + (i % 1024) / 8);
}

// Hands one frame over (the file service takes it into the pipeline).
void hand_over(fake::FakeCamera& cam, int w, int h, int frame) {
  cam.frame_counter_.set_value(frame);
  cam.camera_reset_ev_param();
  cam.camera_set_ready_flag();
  cam.camera_set_ev_num(true);
  cam.camera_write_image_to_file(w, h, 2, cam.image_buf, nullptr);
}

struct StreamRun {
  Received got;
  std::uint64_t sent = 0, lost = 0;
  std::uint64_t not_taken = 0;  // frames the pool had no room for (FRAMES.DROPPED; not the stream's)
  double offered_s = 0;
};

// `n` frames of w x h to a consumer: at `fps`, or (fps 0) as fast as the
// stream sends them (at most 64 frames ahead of it).
StreamRun stream_run(fake::FakeCamera& cam, int w, int h, double fps, int n) {
  StreamRun res;
  const std::string ep = "tcp://127.0.0.1:" + std::to_string(free_port());
  cam.camera_create_all_buffers(w, h, 2);
  fill(cam.image_buf, static_cast<std::size_t>(w) * h);
  cam.stream_endpoint_.set_value(ep);
  fake::eventually([&] { return cam.stream_bound(); }, 30000);
  FILE* p = start_consumer("stream", ep, n);
  // A warm-up run (high frame numbers, so that the measured run is a new
  // one) until the consumer takes frames: the measured run starts connected.
  const std::uint64_t s0 = cam.stream_frames_sent();
  for (int i = 1; i <= 2000 && cam.stream_frames_sent() == s0; ++i) {
    hand_over(cam, w, h, static_cast<int>(kWarmUp) + i);
    varox::clock::sleep_ms(10);
  }
  cam.wait_stream_idle(10000);
  const std::uint64_t sent0 = cam.stream_frames_sent(), lost0 = cam.stream_frames_lost();
  const double t0 = wall_s();
  for (int i = 0; i < n; ++i) {
    if (fps > 0) {
      const double due = t0 + i / fps, now = wall_s();
      if (due > now) varox::clock::sleep_us(static_cast<std::int64_t>((due - now) * 1e6));
    } else {
      // Frames the pool could not take never reach the stream: the window
      // counts the frames the pipeline took in this run.
      const std::uint64_t run = cam.current_run();
      const double give_up = wall_s() + 0.05;
      while (cam.stream_frames_sent() + cam.stream_frames_lost() - sent0 - lost0 + 64 < cam.run_frames(run) &&
             wall_s() < give_up)
        varox::clock::sleep_us(20);
    }
    hand_over(cam, w, h, i + 1);
  }
  res.offered_s = wall_s() - t0;
  res.not_taken = static_cast<std::uint64_t>(n) - std::min<std::uint64_t>(n, cam.run_frames(cam.current_run()));
  cam.wait_stream_idle(60000);
  res.sent = cam.stream_frames_sent() - sent0;
  res.lost = cam.stream_frames_lost() - lost0;
  res.got = finish(p);
  // Off, and unbound, before the next row binds its own endpoint.
  cam.stream_endpoint_.set_value("");
  fake::eventually([&] { return !cam.stream_bound(); }, 30000);
  return res;
}

// Resident memory of this process, MiB.
double rss_mib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A pub subscriber that stops reading, 512x512 frames at 56 fps for `n`
// frames beside the file writer: the server's memory before, at most during,
// and after the subscriber left, with the frames the stream lost.
void slow_subscriber_row(fake::FakeCamera& cam, int n) {
  const int side = 512;
  const std::string ep = "tcp://127.0.0.1:" + std::to_string(free_port());
  cam.camera_create_all_buffers(side, side, 2);
  fill(cam.image_buf, static_cast<std::size_t>(side) * side);
  cam.stream_pattern_.set_value("pub");
  cam.stream_endpoint_.set_value(ep);
  fake::eventually([&] { return cam.stream_bound(); }, 30000);
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  const int hwm = 5, buf = 4096, linger = 0;
  zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(sub, ZMQ_RCVBUF, &buf, sizeof buf);
  zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  zmq_connect(sub, ep.c_str());
  varox::clock::sleep_ms(300);
  const double before = rss_mib();
  double during = before;
  const std::uint64_t lost0 = cam.stream_frames_lost(), sent0 = cam.stream_frames_sent();
  const int d0 = cam.frames_dropped_.value();
  const double t0 = wall_s();
  for (int i = 0; i < n; ++i) {
    const double due = t0 + i / 56.0, now = wall_s();
    if (due > now) varox::clock::sleep_us(static_cast<std::int64_t>((due - now) * 1e6));
    hand_over(cam, side, side, i + 1);
    if (i % 8 == 0) during = std::max(during, rss_mib());
  }
  cam.wait_stream_idle(60000);
  cam.wait_files_written(3600 * 1000);
  during = std::max(during, rss_mib());
  const std::uint64_t lost = cam.stream_frames_lost() - lost0, sent = cam.stream_frames_sent() - sent0;
  zmq_close(sub);
  zmq_ctx_term(ctx);
  fake::eventually([&] { return cam.frame_bytes_in_use() == 0; }, 30000);
  varox::clock::sleep_ms(300);
  const double after = rss_mib();
  std::printf(
      "\nA pub subscriber that stops reading, 512x512 at 56 fps, %d frames, files written beside it\n"
      "(budget %zu MiB, the stream's half %zu MiB): resident memory before %.0f MiB, at most %.0f MiB\n"
      "while it stalled, %.0f MiB after it left; stream sent %llu, lost %llu (counted), writer dropped %d\n",
      n, cam.frame_bytes_budget() >> 20, cam.frame_bytes_budget() >> 21, before, during, after,
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(lost), cam.frames_dropped_.value() - d0);
  cam.stream_endpoint_.set_value("");
  cam.stream_pattern_.set_value("push");
  fake::eventually([&] { return !cam.stream_bound(); }, 30000);
}

}  // namespace

// The consumer process: prints "frames bytes seconds gaps" of what it got.
// raw: `expect` one-part messages. stream: frames of the newest run, until
// `expect` of it or 3 s without a message (30 s before the first).
int consume_main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[2], ep = argv[3];
  const long expect = std::atol(argv[4]);
  void* ctx = zmq_ctx_new();
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  const int first_timeout_ms = 30000, timeout_ms = 3000;
  zmq_setsockopt(pull, ZMQ_RCVTIMEO, &first_timeout_ms, sizeof first_timeout_ms);
  if (zmq_connect(pull, ep.c_str()) != 0) return 1;
  long frames = 0, gaps = 0;
  double bytes = 0, first = 0, last = 0;
  std::uint64_t run = 0, last_index = 0;
  bool idle = false;
  while (frames < expect && !idle) {
    std::vector<zmq_msg_t> parts;
    for (int more = 1; more;) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, pull, 0) < 0) {
        zmq_msg_close(&m);
        idle = true;
        break;
      }
      parts.push_back(m);
      more = zmq_msg_more(&parts.back());
    }
    const double now = wall_s();
    if (!idle && frames == 0) zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    if (!idle) {
      if (mode == "raw") {
        if (frames == 0) first = now;
        ++frames;
        bytes += static_cast<double>(zmq_msg_size(&parts[0]));
        last = now;
      } else if (parts.size() == 2) {
        const auto* text = static_cast<const char*>(zmq_msg_data(&parts[0]));
        const nlohmann::json h = nlohmann::json::parse(text, text + zmq_msg_size(&parts[0]), nullptr, false);
        // Warm-up frames (numbers from kWarmUp on) are not the measured run's.
        if (h.is_object() && h.value("type", "") == "frame" && h.value("frame", kWarmUp) < kWarmUp) {
          const auto r = h.value("run", std::uint64_t{0}), index = h.value("index", std::uint64_t{0});
          if (r != run) {  // a newer run: count it from its start
            run = r;
            frames = 0, gaps = 0, bytes = 0, last_index = 0;
            first = now;
          }
          if (index != last_index + 1) gaps += static_cast<long>(index - last_index - 1);
          last_index = index;
          ++frames;
          bytes += static_cast<double>(zmq_msg_size(&parts[1]));
          last = now;
        }
      }
    }
    for (auto& m : parts) zmq_msg_close(&m);
  }
  std::printf("%ld %.0f %.6f %ld\n", frames, bytes, last - first, gaps);
  std::fflush(stdout);
  zmq_close(pull);
  zmq_ctx_term(ctx);
  return 0;
}

namespace {

// Bursts as fast as the stream sends them, with the file writer beside the
// stream, failing or off.
void burst_rows(fake::FakeCamera& cam, const std::string& dir, int n) {
  std::printf(
      "\nFrame stream (push) to a consumer process on loopback, 16-bit frames as fast as the stream\n"
      "sends them, against ZeroMQ messages of the same size on loopback: target >= 0.7. files: the\n"
      "writer beside the stream, failing at once (its directory cannot be made), or off (SAVE.IMAGE 0)\n\n");
  std::printf("%-12s %-7s %8s %10s %10s %14s %14s %8s %8s %10s\n", "frames", "files", "received", "frames/s", "MB/s",
              "loopback MB/s", "loopback msg/s", "ratio", "lost", "pool full");
  const int burst = std::max(10, std::min(n, 3000));
  for (const int side : {512, 1024})
    for (const char* files : {"written", "failing", "none"}) {
      const bool failing = std::strcmp(files, "failing") == 0;
      cam.save_files_.set_value(std::strcmp(files, "none") == 0 ? 0 : 1);
      varox::Server::instance().set_data_dir(failing ? "/proc/frame_path_bench_no_files" : dir);
      const std::size_t bytes = static_cast<std::size_t>(side) * side * 2;
      // The loopback figure before and after the stream's, the higher one the limit.
      const Received lo_before = loopback(bytes, burst);
      const StreamRun s = stream_run(cam, side, side, 0, burst);
      const Received lo_after = loopback(bytes, burst);
      const auto rate = [](const Received& r) { return r.seconds > 0 ? (r.frames - 1) / r.seconds : 0.0; };
      const Received& lo = rate(lo_after) > rate(lo_before) ? lo_after : lo_before;
      const double fps = s.got.seconds > 0 ? (s.got.frames - 1) / s.got.seconds : 0;
      const double mbps = fps * static_cast<double>(bytes) / 1e6;
      const double lo_rate = lo.seconds > 0 ? (lo.frames - 1) / lo.seconds : 0;
      const double lo_mbps = lo_rate * static_cast<double>(bytes) / 1e6;
      char label[32];
      std::snprintf(label, sizeof label, "%dx%d", side, side);
      std::printf("%-12s %-7s %8ld %10.0f %10.1f %14.1f %14.0f %8.2f %8llu %10llu%s\n", label, files, s.got.frames, fps,
                  mbps, lo_mbps, lo_rate, lo_mbps > 0 ? mbps / lo_mbps : 0.0, static_cast<unsigned long long>(s.lost),
                  static_cast<unsigned long long>(s.not_taken), s.got.ok && lo.ok ? "" : "  (consumer failed)");
      std::fflush(stdout);
      remove_tree(dir + "/BENCH");
    }
  cam.save_files_.set_value(1);
  varox::Server::instance().set_data_dir(dir);
}

// The camera rows' sizes and rates, every frame to arrive in order.
void paced_rows(fake::FakeCamera& cam, const std::string& dir, int n) {
  const int paced = std::max(10, std::min(n, 2000));
  std::printf("\nFrame stream at camera rates, %d frames a row: target 0 lost, every frame received in order\n\n",
              paced);
  std::printf("%-22s %8s %8s %10s %8s %8s %10s\n", "row", "sent", "lost", "pool full", "received", "gaps",
              "frames/s");
  const Row rows[] = {camera_rows()[0], camera_rows()[1], camera_rows()[2]};
  for (const Row& r : rows) {
    const StreamRun s = stream_run(cam, r.width, r.height, r.fps, paced);
    std::printf("%-22s %8llu %8llu %10llu %8ld %8ld %10.1f%s\n", r.name, static_cast<unsigned long long>(s.sent),
                static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.not_taken), s.got.frames,
                s.got.gaps,
                s.got.seconds > 0 ? (s.got.frames - 1) / s.got.seconds : 0.0, s.got.ok ? "" : "  (consumer failed)");
    std::fflush(stdout);
    remove_tree(dir + "/BENCH");
  }
}

}  // namespace

void stream_rows(int n) {
  // The stream gets every frame; the file writer runs beside it (SAVE.IMAGE
  // 1, as in a server, dropping what it cannot take), fails at once, or is
  // off (SAVE.IMAGE 0: the stream without files).
  const std::string dir = "/tmp/frame_path_bench_stream";
  remove_tree(dir);
  std::filesystem::create_directories(dir);
  varox::LineCapture quiet(echo_lines());
  varox::Server::instance().set_data_dir(dir);
  fake::FakeCamera cam("BENCH", 1024, 1024);
  cam.frame_pool_.set_value(256);
  cam.stream_pattern_.set_value("push");
  burst_rows(cam, dir, n);
  paced_rows(cam, dir, n);
  slow_subscriber_row(cam, std::max(60, std::min(n, 600)));
  remove_tree(dir);
}

}  // namespace frame_path
