// camserver under hostile and heavy load on loopback, the long form of the
// load test: a probe client's GET latency and the camera's frame rate while
// quiet, then while 500 keep-alive clients poll at 2 req/s, slow clients send
// their headers a byte a second, writers flood PUTs and clients long-poll for
// images. Prints each figure quiet and under load.
//
//   http_load_bench --port PORT [--location CAM1] [--seconds 30] [--writers 4]
//
// Bounded: every phase ends after its seconds; all traffic stays on 127.0.0.x.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "measure.h"

namespace {

using camhttp::LoopbackClient;
using httpbench::now_s;
using httpbench::percentile;

// Figures of one probe run, taken once quiet and once under load so the two can be printed side by
// side.
struct Probe {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  long failures = 0;
  double frames_per_s = 0;
};

// Returns -1 when there is no reply, the status is not 200, the body is not a JSON object or it
// has no value. Parsing is told not to throw, so malformed text becomes a non-object.
long frame_counter(LoopbackClient& c, const std::string& loc) {
  auto r = c.request("GET", "/api/locations/" + loc + "/properties/FRAME.COUNTER");
  if (!r || r->status != 200) return -1;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_object() ? j.value("value", -1L) : -1;
}

// GETs of one property, one at a time for `seconds`, and the frame rate meanwhile.
Probe probe(int port, const std::string& loc, double seconds) {
  Probe p;
  LoopbackClient c;
  if (!c.connect("127.0.0.1", port)) return p;
  // The counter is read before and after the latency loop, on the probe's own connection. A rise
  // of 300 over 10 s gives 30 frames per second.
  const long f0 = frame_counter(c, loc);
  std::vector<double> lat;
  const double t0 = now_s();
  while (now_s() - t0 < seconds) {
    const double a = now_s();
    auto r = c.request("GET", "/api/locations/" + loc + "/properties/EXPOSURE", {}, {}, {},
                       std::chrono::milliseconds(10000));
    if (!r || r->status != 200) {
      ++p.failures;
      // An error status keeps the connection; only a missing reply replaces it. Failed requests
      // add no latency sample.
      if (!r) c.connect("127.0.0.1", port);
      continue;
    }
    lat.push_back((now_s() - a) * 1e3);
    // Pauses after the sample is recorded, so the wait is not part of the latency and the probe
    // itself adds little load.
    varox::clock::sleep_ms(2);
  }
  const long f1 = frame_counter(c, loc);
  p.frames_per_s = static_cast<double>(f1 - f0) / (now_s() - t0);
  p.max_ms = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  p.p99_ms = percentile(lat, 99);
  p.p50_ms = percentile(lat, 50);
  return p;
}

// The background traffic. Each method adds threads that share the stop flag and the counters
// through this, so the object must not move, and end has to run before it is destroyed because its
// threads are still joinable.
struct Load {
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0}, failures{0}, images{0}, puts{0};
  std::vector<std::thread> threads;

  // 500 keep-alive clients, from four addresses, each asking twice a second.
  void pollers(int port, const std::string& loc) {
    threads.emplace_back([this, port, loc] {
      // One thread drives all 500 connections, which avoids 500 threads competing with the server
      // for the processor.
      std::vector<LoopbackClient> cs(500);
      for (std::size_t i = 0; i < cs.size(); ++i) cs[i].connect("127.0.0.1", port, "127.0.0." + std::to_string(2 + i % 4));
      const std::string path = "/api/locations/" + loc + "/properties/TEMP.RB";
      while (!stop) {
        const double t0 = now_s();
        // All requests go out before any reply is read, so the server faces them as one burst. A
        // failed send is not checked here; it shows up as a failed read below.
        for (auto& c : cs) c.send_raw(c.request_text("GET", path));
        for (auto& c : cs) {
          auto r = c.read_reply(std::chrono::milliseconds(10000));
          (r && r->status == 200 ? requests : failures).fetch_add(1);
        }
        // The rest of the half second: a round that took 0.12 s sleeps 0.38 s, and one longer than
        // 0.5 s is followed at once by the next. The pollers therefore ask for at most about 1000
        // GETs/s.
        const double rest = 0.5 - (now_s() - t0);
        if (rest > 0) varox::clock::sleep_s(rest);
      }
    });
  }
  // Slow clients: header bytes one a second, reconnecting when cut off.
  void slowloris(int port, int n) {
    threads.emplace_back([this, port, n] {
      std::vector<LoopbackClient> cs(static_cast<std::size_t>(n));
      while (!stop) {
        for (std::size_t i = 0; i < cs.size(); ++i) {
          // The clients start unconnected, so the first pass opens them all through this same
          // branch. Later each X lengthens the value of the unfinished header, and a failed send
          // means the server has closed the connection.
          if (!cs[i].connected() || !cs[i].send_raw("X")) {
            cs[i].connect("127.0.0.1", port, "127.0.0." + std::to_string(10 + i % 8));
            // No line end follows the last header, so the request never becomes complete.
            cs[i].send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
          }
        }
        varox::clock::sleep_s(1);
      }
    });
  }
  void writers(int port, const std::string& loc, int n) {
    for (int t = 0; t < n; ++t)
      threads.emplace_back([this, port, loc, t] {
        LoopbackClient c;
        c.connect("127.0.0.1", port, "127.0.0.20");
        // There is no pause between PUTs, but each writer waits for its reply, so at most one
        // request per writer is outstanding.
        for (long k = 0; !stop; ++k) {
          // The value alternates so that each writer's PUT differs from its previous one. Writer 0
          // starts with 0.011 and writer 1 with 0.01.
          const std::string v = (k + t) % 2 ? "0.01" : "0.011";
          auto r = c.request("PUT", "/api/locations/" + loc + "/properties/EXPOSURE", "{\"value\":" + v + "}",
                             "application/json");
          (r && r->status == 200 ? puts : failures).fetch_add(1);
          if (!r) c.connect("127.0.0.1", port, "127.0.0.20");
        }
      });
  }
  // Long polls for each next image (raw), `n` clients on one thread each.
  void long_polls(int port, const std::string& loc, int n) {
    for (int t = 0; t < n; ++t)
      threads.emplace_back([this, port, loc] {
        LoopbackClient c;
        c.connect("127.0.0.1", port, "127.0.0.21");
        std::string after;
        while (!stop) {
          // The first request names no sequence number; later ones ask for an image after the last
          // one this client received.
          auto r = c.request("GET", "/api/locations/" + loc + "/image?format=raw" + (after.empty() ? "" : "&after=" + after));
          if (!r) {
            failures.fetch_add(1);
            c.connect("127.0.0.1", port, "127.0.0.21");
            continue;
          }
          // Another status counts neither as an image nor as a failure, and the poll is repeated
          // with the same sequence number. Images are counted per client, so one frame delivered
          // to all 64 adds 64.
          if (r->status == 200) {
            images.fetch_add(1);
            after = r->header("x-seq");
          }
        }
      });
  }
  void end() {
    // Threads look at the flag only between rounds or requests, so the joins wait for whatever is
    // still in flight.
    stop = true;
    for (auto& t : threads) t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string loc = "CAM1";
  double seconds = 30;
  int writers = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") port = std::atoi(v.c_str());
    else if (k == "--location") loc = v;
    else if (k == "--seconds") seconds = std::atof(v.c_str());
    else if (k == "--writers") writers = std::atoi(v.c_str());
  }
  // Five seconds is the least accepted, which leaves the quiet probe, a third of it, at least
  // about 1.7 s.
  if (port <= 0 || seconds < 5 || seconds > 600) {
    std::fprintf(stderr, "usage: http_load_bench --port PORT [--location CAM1] [--seconds 5..600]\n");
    return 2;
  }
  if (!httpbench::wait_for_image(port, loc, 60)) {
    std::fprintf(stderr, "no image from %s within 60 s\n", loc.c_str());
    return 1;
  }
  // Has to finish before any load thread starts, as it is the baseline for the loaded figures.
  // With the default 30 s it runs for 10 s.
  const Probe quiet = probe(port, loc, seconds / 3);
  Load load;
  load.pollers(port, loc);
  load.slowloris(port, 32);
  load.writers(port, loc, writers);
  load.long_polls(port, loc, 64);
  varox::clock::sleep_s(1);  // everyone connected
  const double t0 = now_s();
  const Probe busy = probe(port, loc, seconds);
  const double elapsed = now_s() - t0;
  // Joins every load thread, so the counters printed below no longer change.
  load.end();
  std::printf("| figure                      | quiet            | under load       |\n");
  std::printf("|-----------------------------|------------------|------------------|\n");
  std::printf("| probe GET p50 / p99 / max   | %.2f / %.2f / %.1f ms | %.2f / %.2f / %.1f ms |\n", quiet.p50_ms,
              quiet.p99_ms, quiet.max_ms, busy.p50_ms, busy.p99_ms, busy.max_ms);
  std::printf("| probe failures              | %ld | %ld |\n", quiet.failures, busy.failures);
  std::printf("| camera frames per second    | %.1f | %.1f |\n", quiet.frames_per_s, busy.frames_per_s);
  std::printf("| load: 500 pollers' GETs/s   |                  | %.0f |\n", static_cast<double>(load.requests) / elapsed);
  std::printf("| load: PUTs/s (%d writers)    |                  | %.0f |\n", writers, static_cast<double>(load.puts) / elapsed);
  std::printf("| load: images/s (64 polls)   |                  | %.0f |\n", static_cast<double>(load.images) / elapsed);
  // Sums the failures of pollers, writers and long polls. Slow clients being cut off are not
  // included, and the probe's failures have their own row.
  std::printf("| load: failed requests       |                  | %ld |\n", load.failures.load());
  std::printf("(32 slow clients sent a header byte a second throughout)\n");
  return 0;
}
