// Change notification: client writes, values put in force, withdrawn requests
// and printed lines of a location, delivered to subscribers.
//
// Each subscription has its own bounded queue. Delivery never waits for a
// subscriber: when its queue is full the oldest event makes room and the
// subscription counts it as lost; the next take() reports that count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "varox/eq_data.h"

namespace varox {

enum class ChangeKind {
  write,      // a client request wrote the property (the requested value)
  in_force,   // the property got a new value
  withdrawn,  // a pending request was withdrawn; the value in force stays
  line,       // the location printed a diagnostic line
};

// "write", "value", "withdrawn", "line".
const char* change_kind_name(ChangeKind kind);

struct ChangeEvent {
  std::uint64_t seq = 0;  // process-wide order of the events
  ChangeKind kind = ChangeKind::line;
  std::int64_t time_us = 0;  // process clock
  std::string location;
  std::string property;  // empty for lines
  EqData value;          // the written, new or remaining value (empty for lines)
  std::string text;      // the value as text, or the line
  std::string client;    // "user@host" of the request (writes, and what a request caused), else ""
  std::string origin;    // where the request came from, when its front end says
  unsigned flags = 0;    // flags of a printed line (bit 31: change-log line)
};

class ChangeSubscription {
 public:
  // Events of the location `location` ("" for every location), at most
  // `capacity` waiting (at least 1).
  explicit ChangeSubscription(std::string location, std::size_t capacity = 1024);
  // Which values put in force a subscription is given.
  enum class Values {
    every,    // every store, also of an unchanged value
    changes,  // a value that differs from the last given for the property, or
              // answers a write (or is its first); an idle camera storing the
              // same values at a high rate then cannot push changes out of the queue
  };
  ChangeSubscription(std::string location, std::size_t capacity, Values values);
  ~ChangeSubscription();
  ChangeSubscription(const ChangeSubscription&) = delete;
  ChangeSubscription& operator=(const ChangeSubscription&) = delete;

  struct Batch {
    std::vector<ChangeEvent> events;  // oldest first
    std::uint64_t lost = 0;           // events dropped since the previous take()
    bool closed = false;              // close() was called
  };
  // Takes the waiting events; waits up to `timeout_ms` (process clock) while
  // there are none and nothing was lost.
  Batch take(std::int64_t timeout_ms = 0);
  // Waits as take() does, without taking; true when take() has something to
  // give (events, a lost count or the close).
  bool wait(std::int64_t timeout_ms);

  const std::string& location() const;
  std::size_t capacity() const;
  std::uint64_t lost_total() const;  // events dropped over the subscription's life
  // Ends waiting in take() (now and later); no more events are queued.
  void close();

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace varox
