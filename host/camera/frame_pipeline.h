// The host's frame pipeline: a bounded pool of reference-counted frames and
// a fan-out to consumers, each with its own bounded queue. Handing a frame in
// never waits: a consumer whose queue is full loses that frame and counts it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pool.h"
#include "varox/frame.h"
#include "varox/ring.h"

namespace varox::detail {

class FrameQueue {
 public:
  FrameQueue(std::string name, std::size_t capacity) : name_(std::move(name)), q_(capacity ? capacity : 1) {}
  const std::string& name() const { return name_; }

  // False (and counted as lost) when the queue is full or closed.
  bool push(std::shared_ptr<const Frame> f);
  // The oldest frame; waits (process clock) up to `timeout_ms`; null on
  // time-out or once closed and empty.
  std::shared_ptr<const Frame> pop(std::int64_t timeout_ms);
  // Marks the frame taken by the last pop() as done (see wait_idle()).
  void done();
  // Waits until the queue is empty and no popped frame is in work; false on time-out.
  bool wait_idle(std::int64_t timeout_ms);
  void close();
  std::size_t depth() const;
  std::size_t capacity() const;
  std::uint64_t lost() const;

 private:
  const std::string name_;
  mutable std::mutex mx_;
  std::condition_variable cv_, idle_cv_;
  Ring<std::shared_ptr<const Frame>> q_;
  int in_work_ = 0;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
};

class FramePipeline {
 public:
  explicit FramePipeline(std::size_t pool_frames) : pool_(pool_frames) {}

  // A frame from the pool to fill, or null when every frame is in use.
  std::shared_ptr<Frame> take_frame() { return pool_.acquire(); }
  std::size_t frames_in_use() const { return pool_.in_use(); }
  std::size_t pool_size() const { return pool_.limit(); }
  void set_pool_size(std::size_t n) { pool_.set_limit(n); }

  void add_consumer(std::shared_ptr<FrameQueue> q);
  void remove_consumer(const FrameQueue* q);
  // Hands the frame to every consumer; the number that took it.
  int publish(const std::shared_ptr<const Frame>& f);

 private:
  Pool<Frame> pool_;
  mutable std::mutex mx_;
  std::vector<std::shared_ptr<FrameQueue>> consumers_;
};

}  // namespace varox::detail
