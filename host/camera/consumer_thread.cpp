#include "consumer_thread.h"

#include <pthread.h>

#include <vector>

#include "services.h"  // block_server_signals

namespace varox::detail {

namespace {

// Frames whose room goes back to the queue together: few and small enough
// that a full queue takes new frames again as soon as without batches (a
// large frame's room goes back alone).
constexpr std::size_t done_every = 16;
constexpr std::size_t done_bytes = std::size_t{256} << 10;

}  // namespace

ConsumerThread::ConsumerThread(const char* name, std::int64_t idle_ms, std::shared_ptr<FrameQueue> queue, Work work)
    : name_(name), idle_ms_(idle_ms), queue_(std::move(queue)), work_(std::move(work)) {}

ConsumerThread::~ConsumerThread() { stop(); }

bool ConsumerThread::start() {
  if (running_.load()) return true;
  std::lock_guard<std::mutex> lk(mx_);
  if (stopped_) return false;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
    running_ = true;
  }
  return true;
}

void ConsumerThread::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mx_);
    stopped_ = true;
    running_ = false;
    queue_->close();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void ConsumerThread::take(std::vector<FrameQueue::Taken>& batch) {
  std::size_t n = 0, bytes = 0;
  for (FrameQueue::Taken& t : batch) {
    work_.frame(std::move(t.frame));
    bytes += t.bytes;
    if (++n == done_every || bytes >= done_bytes) {
      queue_->done(n, bytes);
      n = bytes = 0;
    }
  }
  if (n > 0) queue_->done(n, bytes);
  batch.clear();
}

void ConsumerThread::run() {
  block_server_signals();
  pthread_setname_np(pthread_self(), name_);
  std::vector<FrameQueue::Taken> batch;
  for (;;) {
    if (work_.round) work_.round();
    if (queue_->pop_all(idle_ms_, &batch) > 0) {
      take(batch);
      continue;
    }
    if (work_.idle) work_.idle();
    std::lock_guard<std::mutex> lk(mx_);
    if (stopped_) break;
  }
  if (work_.end) work_.end();
}

}  // namespace varox::detail
