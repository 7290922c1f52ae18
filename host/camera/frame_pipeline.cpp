/*
 * Passes frames to several consumers by shared pointer, without copying pixels. publish() pushes
 * into each registered queue; a consumer takes a frame with pop() and must call done() afterwards,
 * because wait_idle() also waits for frames popped but unfinished. close() refuses new frames but
 * lets the queued ones be popped.
 */
#include "frame_pipeline.h"

#include <algorithm>

#include "varox/clock.h"

namespace varox::detail {

namespace {

// Waits on `cv` (process clock) until `ready` holds or the time is up.
template <class Pred>
bool wait_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::int64_t timeout_ms, Pred ready) {
  // A zero or negative time-out puts the deadline at now, so the condition is tested without
  // waiting.
  const std::int64_t deadline = clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  while (!ready()) {
    std::int64_t rest = deadline - clock::steady_us();
    if (rest <= 0) return ready();
    cv.wait_for(lk, clock::to_real(rest));
  }
  return true;
}

}  // namespace

bool FrameQueue::push(std::shared_ptr<const Frame> f) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    if (closed_ || q_.full()) {
      ++lost_;
      return false;
    }
    q_.push(std::move(f));
  }
  cv_.notify_one();
  return true;
}

std::shared_ptr<const Frame> FrameQueue::pop(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mx_);
  if (!wait_clock(cv_, lk, timeout_ms, [&] { return !q_.empty() || closed_; }) || q_.empty()) return nullptr;
  // Counted under the same lock that removes the frame, so wait_idle() cannot see an empty queue
  // between the two.
  ++in_work_;
  return q_.take_front();
}

void FrameQueue::done() {
  {
    std::lock_guard<std::mutex> lk(mx_);
    if (in_work_ > 0) --in_work_;
  }
  idle_cv_.notify_all();
}

bool FrameQueue::wait_idle(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mx_);
  return wait_clock(idle_cv_, lk, timeout_ms, [&] { return q_.empty() && in_work_ == 0; });
}

void FrameQueue::close() {
  {
    std::lock_guard<std::mutex> lk(mx_);
    closed_ = true;
  }
  cv_.notify_all();
  idle_cv_.notify_all();
}

std::size_t FrameQueue::depth() const {
  std::lock_guard<std::mutex> lk(mx_);
  return q_.size() + static_cast<std::size_t>(in_work_);
}

std::size_t FrameQueue::capacity() const {
  std::lock_guard<std::mutex> lk(mx_);
  return q_.capacity();
}

std::uint64_t FrameQueue::lost() const {
  std::lock_guard<std::mutex> lk(mx_);
  return lost_;
}

void FramePipeline::add_consumer(std::shared_ptr<FrameQueue> q) {
  std::lock_guard<std::mutex> lk(mx_);
  consumers_.push_back(std::move(q));
}

void FramePipeline::remove_consumer(const FrameQueue* q) {
  std::lock_guard<std::mutex> lk(mx_);
  std::erase_if(consumers_, [q](const auto& c) { return c.get() == q; });
}

int FramePipeline::publish(const std::shared_ptr<const Frame>& f) {
  std::vector<std::shared_ptr<FrameQueue>> to;
  {
    std::lock_guard<std::mutex> lk(mx_);
    // Pushing from a copy keeps mx_ free meanwhile. A queue removed at that moment stays alive and
    // may still get this frame.
    to = consumers_;
  }
  int n = 0;
  for (const auto& q : to) n += q->push(f) ? 1 : 0;
  return n;
}

}  // namespace varox::detail
