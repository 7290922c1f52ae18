/*
 * Keeps the newest events in a bounded queue under one mutex and serves them by id. Readers bring
 * their own position and take the next one from each batch, so no reader state is held here.
 * Closing ends the waits, but held events can still be read.
 */
#include "journal.h"

#include <algorithm>

namespace camserver::events {

// At least one, since append would otherwise pop from an empty queue.
Journal::Journal(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t Journal::append(std::string type, std::string data) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mx_);
    id = ++last_id_;
    if (held_.size() == capacity_) held_.pop_front();
    held_.push_back(Event{id, std::move(type), std::move(data)});
  }
  cv_.notify_all();
  return id;
}

Journal::Batch Journal::read_after(std::uint64_t position, std::size_t max) const {
  std::lock_guard<std::mutex> lk(mx_);
  Batch b;
  if (position > last_id_) position = 0;  // a position of an earlier run
  b.position = position;
  if (held_.empty() || position >= last_id_) return b;
  const std::uint64_t oldest = held_.front().id;
  // With ids 5 to 8 held and position 2, missed is 5 - 2 - 1 = 2 and reading goes on after 4.
  if (position + 1 < oldest) {
    b.missed = oldest - position - 1;
    position = oldest - 1;
  }
  std::size_t first = static_cast<std::size_t>(position + 1 - oldest);
  std::size_t n = std::min(max, held_.size() - first);
  b.events.assign(held_.begin() + static_cast<long>(first), held_.begin() + static_cast<long>(first + n));
  b.position = n ? b.events.back().id : position;
  return b;
}

bool Journal::wait_after(std::uint64_t position, std::chrono::microseconds real_timeout) const {
  std::unique_lock<std::mutex> lk(mx_);
  // Unequal, not greater: a position above the newest id returns at once.
  cv_.wait_for(lk, real_timeout, [&] { return closed_ || last_id_ != position; });
  return !closed_ && last_id_ != position;
}

std::uint64_t Journal::last_id() const {
  std::lock_guard<std::mutex> lk(mx_);
  return last_id_;
}

void Journal::close() {
  {
    std::lock_guard<std::mutex> lk(mx_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Journal::closed() const {
  std::lock_guard<std::mutex> lk(mx_);
  return closed_;
}

}  // namespace camserver::events
