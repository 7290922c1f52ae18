// camctl stream: follows a location's frame stream (ZeroMQ) and prints a line
// per frame with the rate and the losses seen so far.
#include <zmq.h>

#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "varox/clock.h"

namespace camctl {

namespace {

// One multipart message; false on a time-out.
bool receive(void* sock, std::vector<std::string>* parts) {
  // Every call starts with an empty vector, so parts left over from a failed receive never mix
  // with the next message.
  parts->clear();
  zmq_msg_t m;
  zmq_msg_init(&m);
  for (;;) {
    // One zmq_msg_t serves all parts: each receive releases the previous content, so a single init
    // and a single close are enough. The bytes must be copied into the vector before the next
    // round.
    if (zmq_msg_recv(&m, sock, 0) < 0) {
      zmq_msg_close(&m);
      return false;
    }
    parts->emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    // At least one part has been stored by the time the loop can end here, which is why the caller
    // may read parts[0] without a size check after true.
    if (!zmq_msg_more(&m)) break;
  }
  zmq_msg_close(&m);
  return true;
}

}  // namespace

int cmd_stream(const std::vector<std::string>& args) {
  std::string pattern = "push", endpoint;
  long long count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--pattern" && i + 1 < args.size()) {
      pattern = args[++i];
    } else if (args[i] == "--count" && i + 1 < args.size()) {
      auto n = parse_int(args[++i]);
      if (!n || *n <= 0) throw UsageError{"--count needs a positive number"};
      count = *n;
    } else if (endpoint.empty()) {
      endpoint = args[i];
    } else {
      throw UsageError{"stream takes one endpoint"};
    }
  }
  if (endpoint.empty()) throw UsageError{"stream takes an ENDPOINT, e.g. tcp://127.0.0.1:5555"};
  if (pattern != "push" && pattern != "pub") throw UsageError{"--pattern is push or pub"};
  void* ctx = zmq_ctx_new();
  void* sock = zmq_socket(ctx, pattern == "pub" ? ZMQ_SUB : ZMQ_PULL);
  // A SUB socket delivers nothing until it subscribes; a prefix of length 0 matches every message.
  // PULL has no subscriptions.
  if (pattern == "pub") zmq_setsockopt(sock, ZMQ_SUBSCRIBE, "", 0);
  const int timeout = 1000;
  zmq_setsockopt(sock, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  if (zmq_connect(sock, endpoint.c_str()) != 0) {
    // The error text is taken before the socket and context are closed, as those calls may set the
    // error number anew.
    const std::string why = zmq_strerror(zmq_errno());
    zmq_close(sock);
    zmq_ctx_term(ctx);
    throw Failure{"cannot connect to " + endpoint + ": " + why};
  }
  std::deque<std::int64_t> recent;  // arrival times of the last frames, for the rate
  long long frames = 0, gaps = 0, lost = 0, last_run = -1, last_index = 0;
  std::vector<std::string> parts;
  // A count of 0 means no limit. Only frame messages advance the loop towards the count;
  // time-outs, series messages and unreadable headers do not.
  while (count <= 0 || frames < count) {
    if (!receive(sock, &parts)) continue;
    // Parsing without exceptions gives a discarded value for bad JSON, and contains() is false for
    // anything but an object, so h["type"] below is only reached when it exists.
    auto h = nlohmann::json::parse(parts[0], nullptr, false);
    if (h.is_discarded() || !h.contains("type")) continue;
    if (h["type"] == "series-start" || h["type"] == "series-end") {
      if (h["type"] == "series-end") lost += h.value("frames_lost", 0LL);
      std::printf("%s run %lld\n", h["type"].get<std::string>().c_str(), h.value("run", 0LL));
      std::fflush(stdout);
      continue;
    }
    if (h["type"] != "frame") continue;
    const long long run = h.value("run", 0LL), index = h.value("index", 0LL);
    // Gaps are index numbers skipped within one run: index 4 after index 1 adds 4 - 1 - 1 = 2. The
    // first frame of another run, or an index that does not rise, adds nothing. They are counted
    // apart from the losses that series-end messages report.
    if (run == last_run && index > last_index + 1) gaps += index - last_index - 1;
    last_run = run, last_index = index;
    ++frames;
    const std::int64_t now = varox::clock::steady_us();
    recent.push_back(now);
    while (recent.size() > 1 && now - recent.front() > 1000000) recent.pop_front();
    // The window keeps arrivals at most one second old, the newest always among them. N arrivals
    // enclose N - 1 intervals, so 11 arrivals over 0.5 s give 10 / 0.5 = 20 fps. A lone arrival
    // has a span of 0 and prints a rate of 0 instead of dividing by it.
    const double span = static_cast<double>(now - recent.front()) / 1e6;
    const double rate = span > 0 ? static_cast<double>(recent.size() - 1) / span : 0;
    std::printf("run %lld index %lld frame %lld %lldx%lld %.1f fps gaps %lld lost %lld\n", run, index,
                h.value("frame", 0LL), h.value("width", 0LL), h.value("height", 0LL), rate, gaps, lost);
    std::fflush(stdout);
  }
  zmq_close(sock);
  zmq_ctx_term(ctx);
  return 0;
}

}  // namespace camctl
