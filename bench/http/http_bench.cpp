// Throughput and latency of camserver's HTTP API on loopback, each figure
// beside its limit measured in the same run: a minimal server on the same
// transport answering a fixed reply (and one on the old HTTP library), and a
// TCP socket pair for bulk bytes.
//
//   http_bench --port PORT [--location CAM1] [--seconds 2] [--image-seconds 3]
//
// Every phase is bounded in time; all traffic stays on 127.0.0.1.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "measure.h"
#include "transport.h"
#include "varox/clock.h"

namespace {

using camhttp::LoopbackClient;

using httpbench::now_s;
using httpbench::percentile;

// Filled by load and by publication_latency; a run without samples leaves the times at 0, so a 0
// means nothing was measured, not a fast reply.
struct Figures {
  double per_s = 0;  // requests or images per second
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  // Body bytes only, without headers, in units of 10^6 bytes; publication_latency leaves it at 0.
  double mb_s = 0;
  std::uint64_t failures = 0;
};

// `clients` threads, each on one keep-alive connection, repeat the request
// for `seconds`; latency per request.
Figures load(int port, int clients, double seconds, const std::string& method, const std::string& target,
             const std::string& body = {}) {
  // One vector per client, so the threads append without a lock; they are merged only after the
  // join.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<std::uint64_t> failures{0}, bytes{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // A plain double shared with the threads: it is written before go is set and read only after go
  // is seen, and that order is what makes it visible to them without a race.
  double t0 = 0;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      LoopbackClient c;
      const bool ok = c.connect("127.0.0.1", port);
      // Built once, so that the timed loop sends ready text and does not measure the formatting.
      const std::string text = c.request_text(method, target, body, body.empty() ? "" : "application/json");
      // Counted even when the connection failed, since the main thread spins until every client
      // has reported.
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      if (!ok) {
        failures.fetch_add(1);
        return;
      }
      auto& mine = lat[static_cast<std::size_t>(i)];
      mine.reserve(65536);
      // Checked between requests only: one begun just before the end still runs to its reply or to
      // the 10 s timeout.
      while (now_s() - t0 < seconds) {
        const double a = now_s();
        // A failed send and a missing reply both end up as nullopt and are treated alike below.
        auto r = c.send_raw(text) ? c.read_reply(std::chrono::milliseconds(10000)) : std::nullopt;
        if (!r || r->status >= 400) {
          failures.fetch_add(1);
          // An error status leaves the connection usable, so only a missing reply opens a new one.
          // If that fails too, this client ends early and the others go on.
          if (!r && !c.connect("127.0.0.1", port)) return;
          continue;
        }
        bytes.fetch_add(r->body.size());
        mine.push_back((now_s() - a) * 1e3);
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  // Must come before go is set, or a client could compare the time with a start of 0 and stop at
  // once.
  t0 = now_s();
  go = true;
  for (auto& t : threads) t.join();
  // Taken after the join, so it includes the last requests' overrun; dividing by the nominal
  // seconds would give too high a rate.
  const double elapsed = now_s() - t0;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  f.per_s = static_cast<double>(all.size()) / elapsed;
  f.mb_s = static_cast<double>(bytes.load()) / elapsed / 1e6;
  f.failures = failures.load();
  f.max_ms = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  f.p99_ms = percentile(all, 99);
  f.p50_ms = percentile(all, 50);
  return f;
}

// Bulk bytes through a loopback TCP pair, in 2 MiB writes.
double socket_pair_mb_s(double seconds) {
  const std::string block(2 << 20, 'p');
  std::atomic<bool> done{false};
  int port = 0;
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads back
  // which.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  port = ntohs(a.sin_port);
  std::thread writer([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    while (!done.load()) {
      std::size_t off = 0;
      while (off < block.size()) {
        // send may take only part of the block, hence the offset. MSG_NOSIGNAL turns the reader's
        // close into an error return; without it SIGPIPE would end the whole program.
        const ssize_t n = ::send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  LoopbackClient c;
  c.connect("127.0.0.1", port);
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  const double t0 = now_s();
  while (now_s() - t0 < seconds) {
    const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  const double elapsed = now_s() - t0;
  // The order matters: the writer may be blocked in send on full buffers, where it does not look
  // at done. Closing the reading end makes that send fail, so the join returns.
  done = true;
  c.close();
  writer.join();
  ::close(lfd);
  return static_cast<double>(total) / elapsed / 1e6;
}

// Long polls for each new image: publication (X-Publish-Us, the server's
// clock) to receipt of the whole body.
Figures publication_latency(int port, const std::string& loc, double seconds) {
  LoopbackClient c;
  Figures f;
  if (!c.connect("127.0.0.1", port)) return f;
  // Sequence number of the last image received; empty until the first one.
  std::string after;
  std::vector<double> lat;
  const double t0 = now_s();
  while (now_s() - t0 < seconds) {
    std::string target = "/api/locations/" + loc + "/image?format=raw";
    if (!after.empty()) target += "&after=" + after;
    auto r = c.request("GET", target);
    if (!r) {
      ++f.failures;
      break;
    }
    // Read as soon as the whole reply is there. The difference below holds only while this clock
    // and the server's agree.
    const double received_us = static_cast<double>(varox::clock::now_us());
    // Any other status is no sample and no failure; the same request is sent again with the same
    // sequence number.
    if (r->status != 200) continue;
    const std::string pub = r->header("x-publish-us");
    // The first image may have been published long before it was asked for, so it gives no sample.
    // Microseconds become milliseconds: published at 1000000 and received at 1002500 gives 2.5.
    if (!after.empty() && !pub.empty()) lat.push_back((received_us - std::stod(pub)) * 1e-3);
    after = r->header("x-seq");
  }
  f.per_s = static_cast<double>(lat.size()) / (now_s() - t0);
  f.max_ms = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  f.p99_ms = percentile(lat, 99);
  f.p50_ms = percentile(lat, 50);
  return f;
}

// The limits: fixed replies on the same transport, and on the old library.
struct FixedServers {
  // Declared before the transport, so it is destroyed after it: the handler reads it through this
  // for each reply.
  std::string small = R"({"name":"EXPOSURE","value":0.01})";
  camhttp::Transport transport;
  httplib::Server old_lib;
  std::thread old_thread;
  int old_port = 0;

  FixedServers()
      : transport([this](const camhttp::Request&) {
          camhttp::Reply r;
          r.content_type = "application/json";
          r.body = small;
          return r;
        }) {
    std::string err;
    transport.bind("127.0.0.1", 0, &err);
    transport.start();
    // The library keeps a pool thread busy for as long as a keep-alive connection is open, so the
    // pool must exceed the largest load of 256 clients.
    old_lib.new_task_queue = [] { return new httplib::ThreadPool(300); };
    old_lib.set_tcp_nodelay(true);
    // At its limit the library closes the connection, and the reconnects would then be measured
    // too.
    old_lib.set_keep_alive_max_count(1000000);
    auto fixed = [this](const httplib::Request&, httplib::Response& res) { res.set_content(small, "application/json"); };
    old_lib.Get(".*", fixed);
    old_lib.Put(".*", fixed);
    // Bound here and not in the thread, so that the port is known before listening starts.
    old_port = old_lib.bind_to_any_port("127.0.0.1");
    old_thread = std::thread([this] { old_lib.listen_after_bind(); });
    while (!old_lib.is_running()) std::this_thread::yield();
  }
  // listen_after_bind returns only after stop, and destroying a thread not yet joined would
  // terminate the program.
  ~FixedServers() {
    transport.stop();
    old_lib.stop();
    old_thread.join();
  }
};

void row(const char* figure, const std::string& measured, const std::string& limit, const std::string& target,
         bool met) {
  std::printf("| %-34s | %-26s | %-26s | %-22s | %-4s |\n", figure, measured.c_str(), limit.c_str(), target.c_str(),
              met ? "yes" : "NO");
}

// The format may use up to three conversions, all for doubles; unused arguments are ignored. Text
// beyond 127 characters is cut.
std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

struct Options {
  int port = 0;
  std::string loc = "CAM1";
  double seconds = 2, image_seconds = 3;
};

Options parse_options(int argc, char** argv) {
  Options o;
  // Arguments are taken in pairs: an unknown key is skipped with its value, a last key without a
  // value is ignored. A lone --threads-sweep thus leaves the port at 0, as main expects.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--location")
      o.loc = v;
    else if (k == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (k == "--image-seconds")
      o.image_seconds = std::atof(v.c_str());
  }
  return o;
}

// The fixed-reply transport at several thread counts (no camserver needed).
void threads_sweep() {
  // Four thread counts with four client counts at 1 s each, so at least 16 s.
  for (int threads : {1, 2, 4, 8}) {
    camhttp::TransportOptions o;
    o.threads = threads;
    camhttp::Transport t(
        [](const camhttp::Request&) {
          camhttp::Reply r;
          r.body = "{}";
          return r;
        },
        o);
    std::string err;
    t.bind("127.0.0.1", 0, &err);
    t.start();
    for (int clients : {1, 8, 64, 256}) {
      Figures f = load(t.port(), clients, 1, "GET", "/x");
      std::printf("threads %2d clients %3d: %8.0f/s p50 %.3f p99 %.3f ms\n", threads, clients, f.per_s, f.p50_ms,
                  f.p99_ms);
    }
    t.stop();
  }
}

// Property reads and writes at 1 to 256 clients, beside the fixed replies.
void property_rows(const Options& o, const FixedServers& fixed) {
  const std::string prop = "/api/locations/" + o.loc + "/properties/EXPOSURE";
  // Each PUT writes this same value, and image_rows runs after the last of them.
  const std::string put_body = R"({"value":0.01})";
  for (const char* method : {"GET", "PUT"}) {
    // Three loads per row: with the default 2 s the whole table takes at least 2 x 4 x 3 x 2 = 48
    // s.
    for (int clients : {1, 8, 64, 256}) {
      const bool put = std::strcmp(method, "PUT") == 0;
      Figures got = load(o.port, clients, o.seconds, method, prop, put ? put_body : "");
      // The fixed servers answer any path, so they get exactly the same request as camserver.
      Figures lim = load(fixed.transport.port(), clients, o.seconds, method, prop, put ? put_body : "");
      Figures old = load(fixed.old_port, clients, o.seconds, method, prop, put ? put_body : "");
      std::string name = std::string(method) + " property, " + std::to_string(clients) + " client" + (clients > 1 ? "s" : "");
      // With a limit of 70000/s the row needs 35000/s; a single failure also makes it NO.
      const bool ok_rate = got.per_s >= 0.5 * lim.per_s && got.failures == 0;
      const bool ok_p99 = clients != 64 || got.p99_ms < 10;
      row(name.c_str(), fmt("%.0f/s p50 %.2f p99 %.2f ms", got.per_s, got.p50_ms, got.p99_ms),
          fmt("%.0f/s p99 %.2f ms", lim.per_s, lim.p99_ms),
          clients == 64 ? "0.5 x limit, p99 < 10 ms" : "0.5 x limit", ok_rate && ok_p99);
      std::printf("|   (old library, fixed reply)       | %-26s | %-26s | %-22s | %-4s |\n",
                  fmt("%.0f/s p99 %.2f ms", old.per_s, old.p99_ms).c_str(), "", "", "");
      if (got.failures) std::printf("|   failures: %llu\n", static_cast<unsigned long long>(got.failures));
    }
  }
}

// Raw images beside a socket pair, the long poll's latency, PNG images.
void image_rows(const Options& o) {
  const double pair = socket_pair_mb_s(o.seconds);
  const std::string raw = "/api/locations/" + o.loc + "/image?format=raw";
  for (int clients : {1, 4}) {
    Figures img = load(o.port, clients, o.image_seconds, "GET", raw);
    std::string name = "raw image, " + std::to_string(clients) + " client" + (clients > 1 ? "s" : "");
    row(name.c_str(), fmt("%.0f fps %.0f MB/s", img.per_s, img.mb_s), fmt("socket pair %.0f MB/s", pair),
        "0.5 x socket pair", img.mb_s >= 0.5 * pair && img.failures == 0);
  }
  Figures lat = publication_latency(o.port, o.loc, o.image_seconds);
  // Wire time of one image at the socket pair's rate.
  Figures one = load(o.port, 1, 0.5, "GET", raw);
  // MB/s over images/s gives MB per image. With 2.1 MB and a pair at 2100 MB/s the wire time is 1
  // ms, so the median must stay below 3 ms.
  const double frame_mb = one.per_s > 0 ? one.mb_s / one.per_s : 0;
  const double wire_ms = pair > 0 ? frame_mb / pair * 1e3 : 0;
  row("publication to receipt (long poll)", fmt("p50 %.2f p99 %.2f ms", lat.p50_ms, lat.p99_ms),
      fmt("wire time %.2f ms", wire_ms), "p50 < 2 ms + wire time", lat.p50_ms > 0 && lat.p50_ms < 2 + wire_ms);
  std::printf("|   (images received per second)     | %-26s |\n", fmt("%.1f", lat.per_s).c_str());
  Figures png = load(o.port, 1, o.image_seconds, "GET", "/api/locations/" + o.loc + "/image?format=png");
  // No limit to compare with: yes here means only that no request failed.
  row("PNG image, 1 client", fmt("%.0f fps p50 %.1f ms", png.per_s, png.p50_ms), "-", "-", png.failures == 0);
  Figures png8 = load(o.port, 1, o.image_seconds, "GET", "/api/locations/" + o.loc + "/image?format=png8");
  row("PNG 8-bit image, 1 client", fmt("%.0f fps p50 %.1f ms", png8.per_s, png8.p50_ms), "-", "-", png8.failures == 0);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (o.port == 0 && argc > 1 && std::string(argv[1]) == "--threads-sweep") {
    threads_sweep();
    return 0;
  }
  // Text that is not a number parses as 0 and is refused here too; the upper bounds keep each
  // phase short.
  if (o.port <= 0 || o.seconds <= 0 || o.seconds > 60 || o.image_seconds <= 0 || o.image_seconds > 60) {
    std::fprintf(stderr, "usage: http_bench --port PORT [--location CAM1] [--seconds S<=60] [--image-seconds S<=60]\n");
    return 2;
  }
  if (!httpbench::wait_for_image(o.port, o.loc, 60)) {
    std::fprintf(stderr, "no image from %s within 60 s\n", o.loc.c_str());
    return 1;
  }
  // Started only once camserver has an image, and stopped by its destructor when main returns.
  FixedServers fixed;
  std::printf("| %-34s | %-26s | %-26s | %-22s | %-4s |\n", "figure", "camserver", "limit (same run)", "target", "met");
  // Each dash run is the column width plus its two spaces, as 34 + 2 = 36.
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(28, '-').c_str(),
              std::string(28, '-').c_str(), std::string(24, '-').c_str(), std::string(6, '-').c_str());
  property_rows(o, fixed);
  image_rows(o);
  // Also 0 when rows say NO: the verdicts are only in the table.
  return 0;
}
