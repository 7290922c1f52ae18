/*
 * Samples a few readings of each camera location on one thread and answers requests for their
 * recent past. start() builds one SeriesHistory per camera location and then launches run(), which
 * calls sample() once per period; sample() reads the values through the service and adds them to
 * the rings. history() turns a ring into a JSON reply. The location map is read without a lock, so
 * it must not change while the thread or requests use it; each ring has its own mutex, and the
 * recorder's mutex guards the stop flag.
 */
#include "history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "property_json.h"
#include "property_meta.h"
#include "service.h"
#include "varox/camera_server.h"
#include "varox/clock.h"

using nlohmann::json;

namespace camserver {

namespace {

// JSON has no NaN or infinity, so both become null.
json number_or_null(float v) {
  if (!std::isfinite(v)) return nullptr;
  return float_for_json(v);
}

bool parse_ms(const std::string& text, std::int64_t* out) {
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum below cannot overflow.
  // Signs and blanks are refused, and `out` is written only on success.
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// ---- SeriesHistory ----------------------------------------------------------

SeriesHistory::SeriesHistory(std::vector<std::string> names, std::size_t capacity)
    : names_(std::move(names)),
      capacity_(std::max<std::size_t>(1, capacity)),
      time_(capacity_, 0),
      values_(capacity_ * names_.size(), 0.0f) {}

void SeriesHistory::add(std::int64_t time_ms, const std::vector<double>& values) {
  std::lock_guard<std::mutex> lk(mx_);
  time_[next_] = time_ms;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const double v = i < values.size() ? values[i] : std::numeric_limits<double>::quiet_NaN();
    // One slot is a row of adjacent values: with 3 series, slot 2 fills indices 6 to 8. Values
    // missing from the input become NaN, and surplus ones are ignored.
    values_[next_ * names_.size() + i] = static_cast<float>(v);
  }
  // With capacity 3 the fourth sample overwrites slot 0, the oldest, and the count stays at 3. The
  // constructor keeps the capacity at 1 or more, so the modulo is defined.
  next_ = (next_ + 1) % capacity_;
  count_ = std::min(count_ + 1, capacity_);
}

std::size_t SeriesHistory::size() const {
  std::lock_guard<std::mutex> lk(mx_);
  return count_;
}

json SeriesHistory::to_json(std::optional<std::int64_t> after_ms) const {
  json times = json::array();
  std::vector<json> series(names_.size(), json::array());
  {
    std::lock_guard<std::mutex> lk(mx_);
    // Adding the capacity first keeps the unsigned difference from going below zero. With capacity
    // 5, next 2 and count 2 the oldest slot is 0; once the ring is full it is `next_` itself.
    const std::size_t first = (next_ + capacity_ - count_) % capacity_;
    for (std::size_t k = 0; k < count_; ++k) {
      const std::size_t slot = (first + k) % capacity_;
      // Tests each sample instead of stopping at the first match, so the result does not depend on
      // the times rising steadily.
      if (after_ms && time_[slot] <= *after_ms) continue;
      times.push_back(time_[slot]);
      for (std::size_t i = 0; i < names_.size(); ++i) series[i].push_back(number_or_null(values_[slot * names_.size() + i]));
    }
  }
  json by_name = json::object();
  for (std::size_t i = 0; i < names_.size(); ++i) by_name[names_[i]] = std::move(series[i]);
  return json{{"time", std::move(times)}, {"series", std::move(by_name)}};
}

// ---- HistoryRecorder --------------------------------------------------------

const std::vector<std::string>& HistoryRecorder::series_keys() {
  static const std::vector<std::string> keys = {"temperature_c", "set_point_c", "image_rate_hz"};
  return keys;
}

std::size_t history_capacity(const HistoryOptions& o) {
  const std::int64_t period = std::max<std::int64_t>(1, o.period_ms);
  // Rounds up so that the whole span is covered: 100 s at 700 ms gives (100000 + 699) / 700 = 143
  // samples. A negative span counts as 0 and ends at the minimum of 60.
  const auto n = static_cast<std::size_t>((std::max<std::int64_t>(0, o.span_s) * 1000 + period - 1) / period);
  return std::clamp(n, HistoryOptions::kMinSamples, HistoryOptions::kMaxSamples);
}

HistoryRecorder::HistoryRecorder(varox::Server& server, Service& service, HistoryOptions options)
    : srv_(server), service_(service), opt_(options), capacity_(history_capacity(options)) {}

HistoryRecorder::~HistoryRecorder() { stop(); }

void HistoryRecorder::start() {
  for (EqFct* l : srv_.locations()) {
    varox::LocationRef ref = srv_.acquire(l->name());
    if (!ref || !ref.camera()) continue;
    std::vector<std::string> names;
    // A property the location lacks is left out, so its series does not appear in the reply at
    // all.
    for (const std::string& key : series_keys())
      if (std::string n = property_with_key(*ref.get(), key); !n.empty()) names.push_back(std::move(n));
    locations_.emplace(ref->name(), std::make_unique<SeriesHistory>(names, capacity_));
  }
  // Without a camera location no thread is needed. A running thread must not be assigned over, as
  // that would terminate the process.
  if (locations_.empty() || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void HistoryRecorder::stop() {
  {
    // Setting the flag under the mutex means run() cannot miss the wake-up between its check and
    // its wait.
    std::lock_guard<std::mutex> lk(mx_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HistoryRecorder::sample() {
  const std::int64_t now_ms = varox::clock::now_us() / 1000;
  for (auto& [name, history] : locations_) {
    std::vector<double> values;
    for (const std::string& prop : history->names()) {
      Answer a = service_.property(name, prop);
      const json v = a.ok() ? a.value.value("value", json()) : json();
      // A failed read or a non-number still takes its place as NaN, which keeps the values in step
      // with the names.
      values.push_back(v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN());
    }
    history->add(now_ms, values);
  }
}

void HistoryRecorder::run() {
  // Ticks on the process clock, so that a fast test clock fills the history fast.
  const std::int64_t period_us = std::max<std::int64_t>(1, opt_.period_ms) * 1000;
  std::int64_t next = varox::clock::steady_us();
  for (;;) {
    sample();
    // Counts on from the planned time, not from the end of sample(), so the time spent reading
    // does not add up as drift.
    next += period_us;
    std::unique_lock<std::mutex> lk(mx_);
    for (;;) {
      if (stopping_) return;
      const std::int64_t left = next - varox::clock::steady_us();
      if (left <= 0) break;
      // Waits at least 1 ms of real time, so a very short remainder does not spin. An early
      // wake-up just goes round the loop and checks again.
      cv_.wait_for(lk, std::max(varox::clock::to_real(left), std::chrono::microseconds(1000)));
    }
    // After a stall (a suspended machine) the next sample comes at once, not a burst.
    next = std::max(next, varox::clock::steady_us() - period_us);
  }
}

HistoryRecorder::Reply HistoryRecorder::history(const std::string& location,
                                                const std::optional<std::string>& after) const {
  auto it = locations_.find(location);
  if (it == locations_.end()) {
    // Asked only to choose the message; both cases answer 404.
    Answer loc = service_.describe(location);
    const std::string why = loc.ok() ? location + " is not a camera location" : "no location " + location;
    return {404, json{{"error", why}}};
  }
  std::optional<std::int64_t> after_ms;
  if (after) {
    std::int64_t v = 0;
    if (!parse_ms(*after, &v)) return {400, json{{"error", "after must be a time in milliseconds since the epoch"}}};
    after_ms = v;
  }
  json units = json::object();
  for (const std::string& n : it->second->names()) {
    Answer p = service_.property(location, n);
    // Units are read afresh for each request; a property that cannot be read simply has none in
    // the reply.
    if (p.ok() && p.value.contains("unit")) units[n] = p.value["unit"];
  }
  json body = it->second->to_json(after_ms);
  body["location"] = it->first;
  body["period_ms"] = opt_.period_ms;
  body["capacity"] = capacity_;
  body["now"] = varox::clock::now_us() / 1000;
  body["units"] = std::move(units);
  return {200, std::move(body)};
}

}  // namespace camserver
