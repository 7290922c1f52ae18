// The event streams of one location, all served by one thread: a stream is a
// pushed reply with no thread of its own, written to as events arrive while
// its client keeps up. A client that does not read keeps its place in the
// journal, holds no more than a few kilobytes queued, and is told what it
// missed once that is no longer held.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "journal.h"

namespace camserver::events {

struct EventStream;  // routes.h

// Where a stream's text goes (the transport's pushed reply).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // False when the client has gone or its queue is full (the text is then dropped).
  virtual bool write(std::string_view text) = 0;
  virtual bool open() const = 0;
  virtual void close() = 0;
  virtual std::size_t pending_bytes() const = 0;  // written, not yet sent
};

class Fanout {
 public:
  // Unsent bytes beyond which a client gets nothing more until it reads,
  // and the most events and bytes one write carries (an event at least).
  static constexpr std::size_t kBehindBytes = 1024;
  static constexpr std::size_t kBatchEvents = 64;
  static constexpr std::size_t kBatchBytes = 2 * 1024;

  Fanout(const Journal& journal, std::chrono::microseconds heartbeat);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Serves `stream` into `sink` from now on (the preamble first). False, with
  // the sink closed, once stopped.
  bool add(std::shared_ptr<EventStream> stream, std::shared_ptr<EventSink> sink);
  // Ends every stream (its sink closed, its client slot given back) and the thread.
  void stop();
  std::size_t size() const;

 private:
  struct Client {
    std::shared_ptr<EventStream> stream;
    std::shared_ptr<EventSink> sink;
    std::chrono::steady_clock::time_point last_write;
  };
  void run();
  // One turn for one client; false when it has gone. *more when it has more
  // to catch up on than this turn gave it.
  bool serve(Client& c, std::chrono::steady_clock::time_point now, bool* more) const;

  void give_back_memory();

  const Journal& journal_;
  std::chrono::steady_clock::time_point last_trim_{};  // the fan-out thread's
  bool trim_due_ = false;                              // the fan-out thread's
  const std::chrono::microseconds heartbeat_;
  mutable std::mutex mx_;
  std::vector<Client> clients_;
  bool stopped_ = false;
  std::thread thread_;  // started with the first stream
};

}  // namespace camserver::events
