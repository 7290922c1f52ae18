// The latest events of one location, numbered 1, 2, 3, ... as they happen.
//
// Producers append (never blocking on readers); every reader keeps its own
// position (the id of the last event it has) and reads on from there at its
// own pace. The journal holds a fixed number of events: a reader that falls
// further behind than that is told how many it missed, and the camera threads
// never wait for it. A position from an earlier run of the server (above the
// newest id) reads from the oldest event held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace camserver::events {

struct Event {
  std::uint64_t id = 0;
  std::string type;  // event name, e.g. "value", "withdrawn", "log"
  std::string data;  // one JSON object on one line
};

class Journal {
 public:
  explicit Journal(std::size_t capacity);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends an event and returns its id. Wakes the waiting readers.
  std::uint64_t append(std::string type, std::string data);

  struct Batch {
    std::vector<Event> events;  // ids above the position, oldest first
    std::uint64_t missed = 0;   // events after the position no longer held
    std::uint64_t position = 0; // the reader's new position
  };
  // The events after `position` (at most `max`).
  Batch read_after(std::uint64_t position, std::size_t max) const;

  // Waits at most `real_timeout` until there is an event after `position`;
  // false on time-out or once the journal is closed.
  bool wait_after(std::uint64_t position, std::chrono::microseconds real_timeout) const;

  std::uint64_t last_id() const;
  std::size_t capacity() const { return capacity_; }

  // Ends every wait, now and later (the server stops).
  void close();
  bool closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mx_;
  mutable std::condition_variable cv_;
  std::deque<Event> held_;
  std::uint64_t last_id_ = 0;
  bool closed_ = false;
};

}  // namespace camserver::events
