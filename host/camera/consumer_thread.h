// The thread of one consumer of a location's frame pipeline (file writer,
// statistics, stream). It takes every frame queued for it at once, hands
// them to the consumer one by one in their order and gives their room in the
// queue back as it goes; the queue wakes it only when it sleeps. With nothing
// queued for `idle_ms` (clock time) the consumer does its idle work. Started
// on first use; stopped once: the queue closes, the frames it still holds go
// to the consumer, then the thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "frame_pipeline.h"

namespace varox::detail {

class ConsumerThread {
 public:
  struct Work {
    std::function<void()> round;  // before each wait for frames (may be empty)
    // One frame; the consumer lets go of it before it returns, so that it is
    // back in the pool before the queue says it is idle.
    std::function<void(std::shared_ptr<const Frame>)> frame;
    std::function<void()> idle;  // nothing came within idle_ms (may be empty)
    std::function<void()> end;   // once stopped, after the last frame (may be empty)
  };

  ConsumerThread(const char* name, std::int64_t idle_ms, std::shared_ptr<FrameQueue> queue, Work work);
  ~ConsumerThread();
  ConsumerThread(const ConsumerThread&) = delete;
  ConsumerThread& operator=(const ConsumerThread&) = delete;

  // Starts the thread unless it runs; false once stopped. Cheap while it
  // runs (called for each frame).
  bool start();
  // Closes the queue and waits for the thread to end.
  void stop();
  FrameQueue& queue() const { return *queue_; }

 private:
  void run();
  void take(std::vector<FrameQueue::Taken>& batch);

  const char* const name_;
  const std::int64_t idle_ms_;
  const std::shared_ptr<FrameQueue> queue_;
  const Work work_;
  std::mutex mx_;
  std::thread thread_;
  bool stopped_ = false;              // guarded by mx_
  std::atomic<bool> running_{false};  // started and not stopped
};

}  // namespace varox::detail
