/*
 * Carries events from deliver() to the readers waiting in next(): the hub picks the subscriptions
 * whose location equals the event's, and push() puts a copy in each one's queue. A subscription
 * guards its queue, counters and closed flag with its own mutex, while the hub's mutex covers only
 * its list of weak pointers, so a subscription lives as long as someone keeps what add() returned.
 * After close() no event is accepted, but next() still hands out those already queued.
 */
#include "subscription.h"

#include <algorithm>

#include "varox/clock.h"

namespace camserver {

const char* event_kind_name(Event::Kind k) {
  switch (k) {
    case Event::Kind::client_write: return "write";
    case Event::Kind::value_in_force: return "in_force";
    case Event::Kind::request_withdrawn: return "withdrawn";
    case Event::Kind::line_printed: return "line";
  }
  return "unknown";
}

Subscription::Subscription(std::string location, std::size_t capacity)
    : location_(std::move(location)), capacity_(capacity == 0 ? 1 : capacity) {}

void Subscription::push(Event e) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    if (closed_) return;
    // Numbered before the drop, so the reader sees the gap: with capacity 2 and events 1, 2 and 3
    // unread, event 1 goes, lost_ is 1 and the next read gives seq 2.
    e.seq = next_seq_++;
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++lost_;
    }
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
}

bool Subscription::next(Event* out, std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mx_);
  cv_.wait_for(lk, varox::clock::to_real(timeout_ms * 1000), [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

std::uint64_t Subscription::lost() const {
  std::lock_guard<std::mutex> lk(mx_);
  return lost_;
}

void Subscription::close() {
  {
    std::lock_guard<std::mutex> lk(mx_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Subscription::closed() const {
  std::lock_guard<std::mutex> lk(mx_);
  return closed_;
}

std::shared_ptr<Subscription> SubscriptionHub::add(const std::string& location, std::size_t capacity) {
  auto s = std::make_shared<Subscription>(location, capacity);
  std::lock_guard<std::mutex> lk(mx_);
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [](const auto& w) { return w.expired(); }), subs_.end());
  subs_.push_back(s);
  return s;
}

void SubscriptionHub::deliver(const Event& e) {
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard<std::mutex> lk(mx_);
    for (const auto& w : subs_)
      if (auto s = w.lock(); s && s->location() == e.location) targets.push_back(std::move(s));
  }
  // Pushed outside the hub's lock; the shared pointers keep each subscription alive until its push
  // is done.
  for (auto& s : targets) s->push(e);
}

void SubscriptionHub::close_all() {
  std::vector<std::shared_ptr<Subscription>> all;
  {
    std::lock_guard<std::mutex> lk(mx_);
    for (const auto& w : subs_)
      if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->close();
}

}  // namespace camserver
