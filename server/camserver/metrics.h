// GET /metrics: the server's state in the Prometheus text format, read
// through the service like every other front end's reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "message.h"
#include "varox/printing.h"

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

// What the metrics are made of besides the service.
struct MetricSources {
  const HttpCounts* http = nullptr;
  std::size_t event_clients = 0;
  const varox::LineCounter* missing_triggers = nullptr;  // "update() NO triggers" lines by location
};

// The text-format exposition (version 0.0.4).
std::string metrics_text(const Service& service, const MetricSources& sources);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kMissingTriggerLine = "update() NO triggers on input";

}  // namespace camserver
