// Change notifications as front ends receive them: a bounded queue per
// subscriber. A subscriber that does not keep up loses the oldest events and
// is told how many; whoever delivers an event never waits for a subscriber.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace camserver {

struct Event {
  enum class Kind { client_write, value_in_force, request_withdrawn, line_printed };
  Kind kind = Kind::client_write;
  std::uint64_t seq = 0;     // per subscription, from 1; gaps are the lost events
  std::int64_t time_us = 0;  // process clock
  std::string location;
  std::string property;      // empty for printed lines
  nlohmann::json value;      // the value written or put in force (null for others)
  std::string client;        // who wrote ("api@127.0.0.1:50312"), when known
  std::string text;          // the printed line
};

const char* event_kind_name(Event::Kind k);  // "write", "in_force", "withdrawn", "line"

class Subscription {
 public:
  Subscription(std::string location, std::size_t capacity);
  const std::string& location() const { return location_; }

  // Waits up to `timeout_ms` (process clock) for the next event. False on
  // time-out or once closed and drained.
  bool next(Event* out, std::int64_t timeout_ms);
  // Events dropped because the queue was full, since the subscription began.
  std::uint64_t lost() const;
  void close();
  bool closed() const;

  // Delivery side: never blocks on the reader.
  void push(Event e);

 private:
  const std::string location_;
  const std::size_t capacity_;
  mutable std::mutex mx_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
};

// The subscriptions of a server, by location.
class SubscriptionHub {
 public:
  std::shared_ptr<Subscription> add(const std::string& location, std::size_t capacity);
  // Hands the event to every open subscription of its location.
  void deliver(const Event& e);
  void close_all();

 private:
  std::mutex mx_;
  std::vector<std::weak_ptr<Subscription>> subs_;
};

}  // namespace camserver
