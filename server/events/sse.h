// One client of a location's event stream, as text/event-stream chunks.
//
// Transport-neutral: the HTTP side asks next() for the text to write and
// writes it, until next() says the stream is over (the server stops) or the
// write fails (the client left).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "journal.h"

namespace camserver::events {

// One event in the text/event-stream format (data on one line).
std::string sse_frame(const Event& e);
// The event that tells a client how many events it missed.
std::string sse_missed(std::uint64_t count, std::uint64_t resumed_at);

class SseReader {
 public:
  // Reads `journal` after `position` (0: from the next event on; a client's
  // Last-Event-ID to resume). `heartbeat` is real time.
  SseReader(const Journal& journal, std::uint64_t position, std::chrono::microseconds heartbeat,
            const std::atomic<bool>* stopping = nullptr);

  // The start of the stream: the reconnection delay.
  static std::string preamble();

  // Waits for events and puts their text into *out: the events after the
  // position (a "missed" event first when some are no longer held), or a
  // heartbeat comment after `heartbeat` without events. False once the
  // journal is closed or `stopping` is set.
  bool next(std::string* out, std::size_t max_events = 256);

  // Without waiting: the text of the events after the position (at most
  // `max_events`, and no more once the text reaches `max_bytes`; a "missed"
  // event first when some are no longer held) into *out, and the position
  // after them into *position; commit() moves there once the text has been
  // taken. Empty when there is nothing new.
  void peek(std::string* out, std::uint64_t* position, std::size_t max_events,
            std::size_t max_bytes = static_cast<std::size_t>(-1)) const;
  void commit(std::uint64_t position) { position_ = position; }

  std::uint64_t position() const { return position_; }

 private:
  const Journal& journal_;
  std::uint64_t position_;
  std::chrono::microseconds heartbeat_;
  const std::atomic<bool>* stopping_;
};

}  // namespace camserver::events
