// GET /metrics: the server's state in the Prometheus text format, read
// through the service like every other front end's reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message.h"
#include "varox/printing.h"

namespace varox {
class Server;
}

namespace camserver {

class Service;

// Requests answered, by route name and status. Replies completed later (long
// polls, offloaded encodings) are counted with their final status.
class HttpCounts {
 public:
  HttpCounts();
  // Counts `reply` (or its later completion) for `route`; returns it.
  camhttp::Reply count(const std::string& route, camhttp::Reply reply);
  std::map<std::pair<std::string, int>, std::uint64_t> snapshot() const;

 private:
  struct State {
    mutable std::mutex mx;
    std::map<std::pair<std::string, int>, std::uint64_t> counts;
    void add(const std::string& route, int status);
  };
  std::shared_ptr<State> state_;  // shared with completions that outlive a call
};

// Totals since the server started of counter properties that a camera
// starts again (FRAME.COUNTER and FRAMES.LOST with each acquisition run).
// Every value such a property stores is seen as it is stored: a rise adds
// to the total, a value below the last one begins a new count and is added
// whole. So a total never falls, whatever the run does.
class CounterTotals {
 public:
  CounterTotals();
  ~CounterTotals();
  CounterTotals(const CounterTotals&) = delete;
  CounterTotals& operator=(const CounterTotals&) = delete;
  // Follows `properties` of every location of `server` now in its table
  // (those it has); the totals start at their values now.
  void follow(varox::Server& server, const std::vector<std::string>& properties);
  void stop();  // follows nothing any more; the totals stay
  std::optional<double> total(const std::string& location, const std::string& property) const;
  // A histogram property (D_spectrum) followed the same way: the number and
  // the sum of its samples since the start.
  struct Summary {
    double count = 0, sum = 0;
  };
  std::optional<Summary> summary(const std::string& location, const std::string& property) const;

 private:
  struct State;
  struct Followed {
    std::string location, property;
    int id;
  };
  std::shared_ptr<State> state_;  // shared with the callbacks, which may run after stop()
  varox::Server* server_ = nullptr;
  std::vector<Followed> followed_;
};

// What the metrics are made of besides the service.
struct MetricSources {
  const HttpCounts* http = nullptr;
  const CounterTotals* totals = nullptr;  // counters since the start, for the `_total` families
  std::size_t event_clients = 0;
  const varox::LineCounter* missing_triggers = nullptr;  // "update() NO triggers" lines by location
};

// The text-format exposition (version 0.0.4).
std::string metrics_text(const Service& service, const MetricSources& sources);
// The properties behind the `_total` families and the summaries of camera locations.
std::vector<std::string> counter_properties();

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kMissingTriggerLine = "update() NO triggers on input";

}  // namespace camserver
