/*
 * Formats journal events as text/event-stream text and tracks how far one client has read. peek()
 * builds the text without moving the position; next() is a loop around peek() that moves it and
 * adds the waiting and the heartbeats. The position has no lock, so a reader belongs to one thread
 * at a time.
 */
#include "sse.h"

#include <algorithm>

namespace camserver::events {

namespace {

// Waits in slices, so that `stopping` is noticed soon.
constexpr std::chrono::microseconds kSlice{100000};

bool one_line(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

}  // namespace

std::string sse_frame(const Event& e) {
  std::string s;
  s.reserve(e.type.size() + e.data.size() + 32);
  s += "id: " + std::to_string(e.id) + "\n";
  // A line break in the type would start a new field, so such a type is left out and the event
  // goes unnamed.
  if (!e.type.empty() && one_line(e.type)) s += "event: " + e.type + "\n";
  // JSON written by the server is one line; anything else is split so that
  // no line of it can end the event early.
  std::size_t start = 0;
  while (true) {
    // Data "a\nb" becomes the lines "data: a" and "data: b", which the client joins again with a
    // newline.
    std::size_t nl = e.data.find_first_of("\r\n", start);
    s += "data: " + e.data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  s += "\n";
  return s;
}

// Carries no id line, so the client's Last-Event-ID stays at the last real event.
std::string sse_missed(std::uint64_t count, std::uint64_t resumed_at) {
  return "event: missed\ndata: {\"count\":" + std::to_string(count) + ",\"resumed_at\":" +
         std::to_string(resumed_at) + "}\n\n";
}

SseReader::SseReader(const Journal& journal, std::uint64_t position, std::chrono::microseconds heartbeat,
                     const std::atomic<bool>* stopping)
    : journal_(journal), position_(position), heartbeat_(heartbeat), stopping_(stopping) {}

std::string SseReader::preamble() { return "retry: 1000\n: connected\n\n"; }

void SseReader::peek(std::string* out, std::uint64_t* position, std::size_t max_events, std::size_t max_bytes) const {
  out->clear();
  Journal::Batch b = journal_.read_after(position_, max_events);
  if (b.missed) *out += sse_missed(b.missed, b.events.empty() ? b.position + 1 : b.events.front().id);
  *position = b.position;
  for (const Event& e : b.events) {
    // Checked before each frame, so the text can pass max_bytes by the length of one frame.
    if (out->size() >= max_bytes) {
      *position = e.id - 1;  // the rest next time
      break;
    }
    *out += sse_frame(e);
  }
}

bool SseReader::next(std::string* out, std::size_t max_events) {
  out->clear();
  auto waited = std::chrono::microseconds::zero();
  while (true) {
    if ((stopping_ && stopping_->load()) || journal_.closed()) return false;
    std::uint64_t after = position_;
    peek(out, &after, max_events);
    // Moved before the caller has written the text; peek() with commit() leaves that step to the
    // caller.
    position_ = after;
    if (!out->empty()) return true;
    if (waited >= heartbeat_) {
      *out = ": heartbeat\n\n";
      return true;
    }
    auto slice = std::min(kSlice, heartbeat_ - waited);
    journal_.wait_after(position_, slice);
    waited += slice;
  }
}

}  // namespace camserver::events
