// The recent history of a few readings of every camera location (sensor
// temperature, set point, image rate), sampled once per update period into a
// ring of fixed size, so that a client that connects late sees the last hour.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varox {
class Server;
}

namespace camserver {

class Service;

// Samples of named series at common times, the newest `capacity` kept.
// Thread-safe. A value that is not a number is kept as NaN (null in JSON).
class SeriesHistory {
 public:
  SeriesHistory(std::vector<std::string> names, std::size_t capacity);

  void add(std::int64_t time_ms, const std::vector<double>& values);
  // {"time": [ms, ...], "series": {name: [v, ...]}}, oldest first; with
  // `after_ms` only the samples taken after that time.
  nlohmann::json to_json(std::optional<std::int64_t> after_ms = std::nullopt) const;

  const std::vector<std::string>& names() const { return names_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  const std::vector<std::string> names_;
  const std::size_t capacity_;
  mutable std::mutex mx_;
  std::vector<std::int64_t> time_;  // ring: capacity_ slots
  std::vector<float> values_;       // ring: capacity_ x names_.size()
  std::size_t next_ = 0;            // slot of the next sample
  std::size_t count_ = 0;
};

struct HistoryOptions {
  std::int64_t period_ms = 1000;  // one sample per period (process clock)
  std::int64_t span_s = 3600;     // kept: span / period samples, within the bounds below
  static constexpr std::size_t kMinSamples = 60;
  static constexpr std::size_t kMaxSamples = 36000;
};

// Samples a history holds for these options: span / period, within the bounds.
std::size_t history_capacity(const HistoryOptions& options);

// Samples every camera location of the server on a thread of its own.
class HistoryRecorder {
 public:
  // The series by the keys of their properties: sensor temperature, set point, image rate.
  static const std::vector<std::string>& series_keys();

  HistoryRecorder(varox::Server& server, Service& service, HistoryOptions options);
  ~HistoryRecorder();
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;

  // One history per camera location in the server's table; then samples.
  void start();
  void stop();
  // Takes one sample of every location now (the thread does this each period).
  void sample();

  struct Reply {
    int status = 200;
    nlohmann::json body;
  };
  // The history of a location; `after` (milliseconds since the epoch on the
  // server's clock, decimal) keeps only newer samples.
  Reply history(const std::string& location, const std::optional<std::string>& after) const;

  std::size_t capacity() const { return capacity_; }

 private:
  void run();

  varox::Server& srv_;
  Service& service_;
  const HistoryOptions opt_;
  const std::size_t capacity_;
  std::map<std::string, std::unique_ptr<SeriesHistory>, std::less<>> locations_;
  std::mutex mx_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace camserver
