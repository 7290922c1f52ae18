// Change notification: a process-wide list of subscriptions, each with its
// own bounded ring. Delivery takes only short locks and never waits for a
// subscriber, so the camera threads are never held up by a slow one.
#include "varox/changes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "change_notes.h"
#include "internal.h"
#include "varox/clock.h"
#include "varox/eq_fct.h"
#include "varox/ring.h"

namespace varox {

struct ChangeSubscription::Impl {
  Impl(std::string loc, std::size_t cap, Values v) : location(std::move(loc)), queue(cap), values(v) {}
  const std::string location;
  mutable std::mutex mx;
  std::condition_variable cv;
  Ring<ChangeEvent> queue;     // guarded by mx
  std::uint64_t pending_lost = 0;  // guarded by mx
  std::uint64_t lost_total = 0;    // guarded by mx
  bool closed = false;             // guarded by mx
  const Values values;
  // Per property of the location, for Values::changes: the last value given
  // and whether a write waits for its answer. Guarded by mx.
  struct Given {
    EqData value;
    bool answer_pending = false;
  };
  std::map<std::string, Given, std::less<>> given;

  bool wants(std::string_view loc) const { return location.empty() || location == loc; }
  // False for an in-force event that tells nothing new. Called with mx held.
  bool news(const ChangeEvent& e) {
    if (values == Values::every || e.kind == ChangeKind::line) return true;
    // One key per property of each location the subscription sees.
    auto [it, first] =
        location.empty() ? given.try_emplace(e.location + '/' + e.property) : given.try_emplace(e.property);
    Given& g = it->second;
    switch (e.kind) {
      case ChangeKind::write:
        g.answer_pending = true;
        return true;
      case ChangeKind::withdrawn:
        g.answer_pending = false;
        return true;
      default:
        break;
    }
    const bool is_news = first || g.answer_pending || !(g.value == e.value);
    g.value = e.value;
    g.answer_pending = false;
    return is_news;
  }
  void put(const ChangeEvent& e) {
    {
      std::lock_guard<std::mutex> lk(mx);
      if (closed || !news(e)) return;
      if (queue.push(e)) {
        ++pending_lost;
        ++lost_total;
      }
    }
    cv.notify_all();
  }
};

namespace {

struct Hub {
  std::mutex mx;
  std::vector<ChangeSubscription::Impl*> subs;  // guarded by mx
  std::uint64_t seq = 0;                         // guarded by mx
  std::atomic<int> count{0};                     // subs.size(), read without the lock
};

// Never destroyed: locations and properties may still change at exit.
Hub& hub() {
  static Hub* h = new Hub;
  return *h;
}

bool anyone_listens() { return hub().count.load(std::memory_order_relaxed) != 0; }

bool listens_to(std::string_view location) {
  if (!anyone_listens()) return false;
  Hub& h = hub();
  std::lock_guard<std::mutex> lk(h.mx);
  return std::any_of(h.subs.begin(), h.subs.end(), [&](auto* s) { return s->wants(location); });
}

void deliver(ChangeEvent&& e) {
  e.time_us = clock::now_us();
  Hub& h = hub();
  std::lock_guard<std::mutex> lk(h.mx);
  e.seq = ++h.seq;
  for (ChangeSubscription::Impl* s : h.subs)
    if (s->wants(e.location)) s->put(e);
}

// An event about `p` with the client and origin of the request being served.
bool property_event(const D_fct& p, ChangeKind kind, ChangeEvent* e) {
  if (!anyone_listens()) return false;
  EqFct* loc = p.location();
  if (!loc || !listens_to(loc->name())) return false;
  e->kind = kind;
  e->location = loc->name();
  e->property = p.name();
  if (const EqAdr* adr = detail::current_request()) {
    e->client = adr->client;
    e->origin = adr->origin;
  }
  return true;
}

}  // namespace

const char* change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::write: return "write";
    case ChangeKind::in_force: return "value";
    case ChangeKind::withdrawn: return "withdrawn";
    case ChangeKind::line: return "line";
  }
  return "unknown";
}

ChangeSubscription::ChangeSubscription(std::string location, std::size_t capacity)
    : ChangeSubscription(std::move(location), capacity, Values::every) {}

ChangeSubscription::ChangeSubscription(std::string location, std::size_t capacity, Values values)
    : impl_(new Impl(std::move(location), std::max<std::size_t>(capacity, 1), values)) {
  Hub& h = hub();
  std::lock_guard<std::mutex> lk(h.mx);
  h.subs.push_back(impl_);
  h.count = static_cast<int>(h.subs.size());
}

ChangeSubscription::~ChangeSubscription() {
  {
    Hub& h = hub();
    std::lock_guard<std::mutex> lk(h.mx);
    std::erase(h.subs, impl_);
    h.count = static_cast<int>(h.subs.size());
  }
  delete impl_;
}

namespace {
// Waits on `lk` (held) until the subscription has something or the time is up.
bool wait_locked(ChangeSubscription::Impl& s, std::unique_lock<std::mutex>& lk, std::int64_t timeout_ms) {
  const std::int64_t deadline = clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  while (s.queue.empty() && s.pending_lost == 0 && !s.closed) {
    std::int64_t rest = deadline - clock::steady_us();
    if (rest <= 0) return false;
    s.cv.wait_for(lk, clock::to_real(rest));
  }
  return true;
}
}  // namespace

bool ChangeSubscription::wait(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(impl_->mx);
  return wait_locked(*impl_, lk, timeout_ms);
}

ChangeSubscription::Batch ChangeSubscription::take(std::int64_t timeout_ms) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lk(s.mx);
  wait_locked(s, lk, timeout_ms);
  Batch b;
  b.events.reserve(s.queue.size());
  while (!s.queue.empty()) b.events.push_back(s.queue.take_front());
  b.lost = s.pending_lost;
  s.pending_lost = 0;
  b.closed = s.closed;
  return b;
}

const std::string& ChangeSubscription::location() const { return impl_->location; }

std::size_t ChangeSubscription::capacity() const { return impl_->queue.capacity(); }

std::uint64_t ChangeSubscription::lost_total() const {
  std::lock_guard<std::mutex> lk(impl_->mx);
  return impl_->lost_total;
}

void ChangeSubscription::close() {
  {
    std::lock_guard<std::mutex> lk(impl_->mx);
    impl_->closed = true;
  }
  impl_->cv.notify_all();
}

namespace detail {

void note_client_write(const D_fct& p, const EqData& requested) {
  if (!anyone_listens()) return;
  ChangeEvent e;
  if (!property_event(p, ChangeKind::write, &e)) return;
  e.value = requested;
  e.text = requested.get_string();
  deliver(std::move(e));
}

namespace {
// An event carrying the property's value as it is now.
// Nothing is built while nobody listens: a value stored for every frame
// costs one load here then.
void note_current_value(D_fct& p, ChangeKind kind) {
  if (!anyone_listens()) return;
  ChangeEvent e;
  if (!property_event(p, kind, &e)) return;
  p.get_publication_data(e.value);
  e.text = e.value.get_string();
  deliver(std::move(e));
}
}  // namespace

void note_in_force(D_fct& p) { note_current_value(p, ChangeKind::in_force); }

void note_withdrawn(D_fct& p) { note_current_value(p, ChangeKind::withdrawn); }

void note_line(std::string_view name, std::string_view text, unsigned flags) {
  if (!listens_to(name)) return;
  ChangeEvent e;
  e.kind = ChangeKind::line;
  e.location = std::string(name);
  e.text = std::string(text);
  e.flags = flags;
  deliver(std::move(e));
}

}  // namespace detail
}  // namespace varox
