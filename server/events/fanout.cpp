#include "fanout.h"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <iterator>

#include "routes.h"

namespace camserver::events {

namespace {

// The thread wakes at least this often (real time): heartbeats, clients
// that left or caught up, the stop.
constexpr std::chrono::milliseconds kSlice{50};
// ... and this often while a client has more to catch up on than one write carries.
constexpr std::chrono::milliseconds kCatchUpSlice{2};

}  // namespace

Fanout::Fanout(const Journal& journal, std::chrono::microseconds heartbeat)
    : journal_(journal), heartbeat_(heartbeat) {}

Fanout::~Fanout() { stop(); }

bool Fanout::add(std::shared_ptr<EventStream> stream, std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> lk(mx_);
  if (stopped_ || journal_.closed()) {
    sink->close();
    return false;
  }
  if (!sink->write(SseReader::preamble())) return false;
  clients_.push_back(Client{std::move(stream), std::move(sink), std::chrono::steady_clock::now()});
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  return true;
}

void Fanout::stop() {
  std::vector<Client> ending;
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mx_);
    stopped_ = true;
    ending.swap(clients_);
    t = std::move(thread_);
  }
  for (Client& c : ending) c.sink->close();
  ending.clear();  // the client slots go back
  if (t.joinable()) t.join();
}

std::size_t Fanout::size() const {
  std::lock_guard<std::mutex> lk(mx_);
  return clients_.size();
}

bool Fanout::serve(Client& c, std::chrono::steady_clock::time_point now, bool* more) const {
  if (!c.sink->open()) return false;
  if (c.sink->pending_bytes() > kBehindBytes) return true;  // not reading: it keeps its place
  std::string text;
  std::uint64_t position = 0;
  c.stream->reader.peek(&text, &position, kBatchEvents, kBatchBytes);
  if (position < journal_.last_id()) *more = true;
  if (text.empty()) {
    if (now - c.last_write < heartbeat_) return true;
    text = ": heartbeat\n\n";
  }
  if (!c.sink->write(text)) return c.sink->open();  // refused while full: the place is kept
  c.stream->reader.commit(position);
  c.last_write = now;
  return true;
}

void Fanout::run() {
  std::uint64_t seen = journal_.last_id();
  bool more = false;
  for (;;) {
    journal_.wait_after(seen, more ? kCatchUpSlice : kSlice);
    more = false;
    seen = journal_.last_id();
    std::vector<Client> gone;  // their slots go back outside the lock
    bool closed = false;
    {
      std::lock_guard<std::mutex> lk(mx_);
      if (stopped_) return;
      closed = journal_.closed();
      if (closed) {
        for (Client& c : clients_) c.sink->close();
        gone.swap(clients_);
        stopped_ = true;
      } else {
        const auto now = std::chrono::steady_clock::now();
        auto end = std::partition(clients_.begin(), clients_.end(), [&](Client& c) { return serve(c, now, &more); });
        std::move(end, clients_.end(), std::back_inserter(gone));
        clients_.erase(end, clients_.end());
      }
    }
    if (closed) return;
    trim_due_ = trim_due_ || !gone.empty();
    gone.clear();
    give_back_memory();
  }
}

// What clients that left held goes back to the system, not only to the
// allocator (which keeps the freed pages of a busy moment): once a second
// at most, after clients left.
void Fanout::give_back_memory() {
  const auto now = std::chrono::steady_clock::now();
  if (!trim_due_ || now - last_trim_ < std::chrono::seconds(1)) return;
  trim_due_ = false;
  last_trim_ = now;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace camserver::events
