// The host's frame pipeline: a pool of reference-counted frames bounded in
// bytes, and a fan-out to consumers, each with its own queue bounded in bytes.
// Handing a frame in never waits: a consumer whose queue is full loses that
// frame and counts it; the others still get it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varox/frame.h"

namespace varox::detail {

// Bytes a frame holds: its pixel storage and a fixed share for the frame
// record and its metadata texts.
inline constexpr std::size_t frame_overhead_bytes = 2048;
inline std::size_t frame_cost(const Frame& f) {
  return f.pixels.capacity() * sizeof(std::uint16_t) + frame_overhead_bytes;
}

// Default memory budget of one location's frame pipeline (the [server]
// setting frame_memory_mib): half for the file writer, half for the stream.
inline constexpr std::size_t default_frame_memory = std::size_t{256} << 20;

class FrameQueue {
 public:
  // At most `max_bytes` of frames queued or in work; a frame larger than the
  // budget is still taken into an empty queue, so any size gets through.
  FrameQueue(std::string name, std::size_t max_bytes) : name_(std::move(name)), max_bytes_(max_bytes) {}
  const std::string& name() const { return name_; }

  // False (and counted as lost) when the queue is full or closed.
  bool push(std::shared_ptr<const Frame> f);
  // A frame that never reached the queue (no pool frame free): counted as lost.
  void count_lost();
  // The oldest frame; waits (process clock) up to `timeout_ms`; null on
  // time-out or once closed and empty. One thread pops.
  std::shared_ptr<const Frame> pop(std::int64_t timeout_ms);
  // Marks the frame taken by the last pop() as done: its bytes leave the
  // queue's account (see wait_idle()).
  void done();
  // A frame taken with the bytes it counts in the queue.
  struct Taken {
    std::shared_ptr<const Frame> frame;
    std::size_t bytes = 0;
  };
  // Every queued frame at once, oldest first, appended to *out; waits like
  // pop(). The number taken: 0 on time-out or once closed and empty.
  std::size_t pop_all(std::int64_t timeout_ms, std::vector<Taken>* out);
  // `n` frames taken by pop_all() are done, `bytes` of them together.
  void done(std::size_t n, std::size_t bytes);
  // Waits until the queue is empty and no popped frame is in work; false on time-out.
  bool wait_idle(std::int64_t timeout_ms);
  void close();
  void set_max_bytes(std::size_t n);
  std::size_t depth() const;
  std::size_t bytes() const;
  std::size_t max_bytes() const;
  std::uint64_t lost() const;

 private:
  const std::string name_;
  mutable std::mutex mx_;
  std::condition_variable cv_, idle_cv_;
  // Waits until a frame is queued or the queue is closed; false on time-out.
  bool wait_frames(std::unique_lock<std::mutex>& lk, std::int64_t timeout_ms);
  std::deque<Taken> q_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;       // queued and in work
  std::size_t popped_bytes_ = 0;  // of the frame taken by pop()
  std::size_t in_work_ = 0;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
  bool sleeping_ = false;  // the consumer waits for frames: a push wakes it
};

// Frames handed out as shared pointers, at most `max_bytes` of them (and at
// most `max_frames` when that is not 0) out at once. A returned frame keeps
// its storage for the next one while the free frames hold less than a small
// reserve; beyond it the storage goes back to the system.
class FramePool {
 public:
  explicit FramePool(std::size_t max_bytes);
  // A frame whose pixel vector can take `pixels` values without allocating
  // again, or null when it would exceed a limit.
  std::shared_ptr<Frame> acquire(std::size_t pixels);
  void set_max_bytes(std::size_t n);
  void set_max_frames(std::size_t n);
  std::size_t bytes_out() const;
  std::size_t frames_out() const;
  std::size_t max_bytes() const;
  std::size_t max_frames() const;
  // Returns freed memory to the system once enough was released since the
  // last time (cheap otherwise); called by consumer threads when idle.
  void trim();

 private:
  struct State {
    mutable std::mutex mx;
    std::vector<std::unique_ptr<Frame>> free;
    std::size_t free_bytes = 0, out_bytes = 0, out_frames = 0;
    std::size_t max_bytes = 0, max_frames = 0;
    std::size_t released_since_trim = 0;
  };
  std::shared_ptr<State> st_;
};

class FramePipeline {
 public:
  explicit FramePipeline(std::size_t max_bytes) : pool_(max_bytes) {}

  // A frame from the pool to fill, or null when the pool's limit is reached.
  std::shared_ptr<Frame> take_frame(std::size_t pixels) { return pool_.acquire(pixels); }
  FramePool& pool() { return pool_; }
  const FramePool& pool() const { return pool_; }

  void add_consumer(std::shared_ptr<FrameQueue> q);
  void remove_consumer(const FrameQueue* q);
  bool has_consumers() const;
  // Hands the frame to every consumer; the number that took it.
  int publish(const std::shared_ptr<const Frame>& f);
  // A frame no consumer got (no pool frame): each counts it as lost.
  void count_lost();

 private:
  FramePool pool_;
  mutable std::mutex mx_;
  std::vector<std::shared_ptr<FrameQueue>> consumers_;
  std::atomic<std::size_t> count_{0};  // consumers_.size(), changed under mx_
};

}  // namespace varox::detail
