/*
 * Carries frames from a reusing pool to any number of consumer queues, each with its own byte
 * limit. A frame got from acquire() is filled by its holder, then shared by publish() among the
 * queues, and goes back to the pool when the last reference is dropped. A consumer takes frames
 * with pop() or pop_all() and must report them with done(), since their bytes count against the
 * queue until then. Nothing waits for memory: a full queue counts the frame as lost, an exhausted
 * pool returns null.
 */
#include "frame_pipeline.h"

#include <malloc.h>

#include <algorithm>

#include "varox/clock.h"

namespace varox::detail {

namespace {

// Waits on `cv` (process clock) until `ready` holds or the time is up.
template <class Pred>
bool wait_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::int64_t timeout_ms, Pred ready) {
  // Fixed once, so early wakeups don't lengthen the wait; a timeout of 0 or less tests `ready`
  // without sleeping.
  const std::int64_t deadline = clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  while (!ready()) {
    std::int64_t rest = deadline - clock::steady_us();
    if (rest <= 0) return ready();
    cv.wait_for(lk, clock::to_real(rest));
  }
  return true;
}

// Free frames kept for reuse: enough for a steady flow, little enough that
// memory a stalled consumer took goes back to the system when it lets go.
std::size_t free_reserve(std::size_t max_bytes) { return std::min<std::size_t>(max_bytes / 8, std::size_t{32} << 20); }

constexpr std::size_t trim_after_bytes = std::size_t{16} << 20;

}  // namespace

// Refuses a frame once closed or over the limit, but a queue holding no bytes takes one of any
// size. With a limit of 100, a frame of 150 enters an empty queue, and the next is lost until
// done() releases the first.
bool FrameQueue::push(std::shared_ptr<const Frame> f) {
  const std::size_t cost = frame_cost(*f);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(mx_);
    if (closed_ || (bytes_ > 0 && bytes_ + cost > max_bytes_)) {
      ++lost_;
      return false;
    }
    bytes_ += cost;
    q_.push_back({std::move(f), cost});
    // A consumer busy with earlier frames takes this one with them.
    wake = sleeping_;
    // Cleared here and not just by the woken consumer, so further pushes before it runs don't
    // notify again.
    sleeping_ = false;
  }
  if (wake) cv_.notify_one();
  return true;
}

void FrameQueue::count_lost() {
  std::lock_guard<std::mutex> lk(mx_);
  ++lost_;
}

// Closing ends the wait but not the delivery: frames still queued are handed out before this
// returns false.
bool FrameQueue::wait_frames(std::unique_lock<std::mutex>& lk, std::int64_t timeout_ms) {
  const std::int64_t deadline = clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  while (q_.empty() && !closed_) {
    const std::int64_t rest = deadline - clock::steady_us();
    if (rest <= 0) break;
    sleeping_ = true;
    cv_.wait_for(lk, clock::to_real(rest));
    sleeping_ = false;
  }
  return !q_.empty();
}

std::shared_ptr<const Frame> FrameQueue::pop(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mx_);
  if (!wait_frames(lk, timeout_ms)) return nullptr;
  Taken t = std::move(q_.front());
  q_.pop_front();
  ++in_work_;
  // Remembered for done() without arguments. There is room for one frame's bytes, so each pop()
  // needs its done() before the next pop().
  popped_bytes_ = t.bytes;
  return std::move(t.frame);
}

void FrameQueue::done() {
  std::size_t bytes;
  {
    std::lock_guard<std::mutex> lk(mx_);
    bytes = popped_bytes_;
    popped_bytes_ = 0;
  }
  // Called with the lock released, as the other done() takes the same mutex.
  done(1, bytes);
}

// Appends to *out without clearing it. The frames stay counted until done(n, bytes) gets their
// number and the sum of their Taken::bytes.
std::size_t FrameQueue::pop_all(std::int64_t timeout_ms, std::vector<Taken>* out) {
  std::unique_lock<std::mutex> lk(mx_);
  if (!wait_frames(lk, timeout_ms)) return 0;
  const std::size_t n = q_.size();
  for (Taken& t : q_) out->push_back(std::move(t));
  q_.clear();
  in_work_ += n;
  return n;
}

void FrameQueue::done(std::size_t n, std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    // Capped, because these unsigned counts would wrap to huge values if more were reported than
    // taken.
    in_work_ -= std::min(in_work_, n);
    bytes_ -= std::min(bytes_, bytes);
  }
  idle_cv_.notify_all();
}

// Idle means processed, not just taken: after pop_all() gives 3 frames and done() reports 2, this
// still waits for the third.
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

void FrameQueue::set_max_bytes(std::size_t n) {
  std::lock_guard<std::mutex> lk(mx_);
  max_bytes_ = n;
}

std::size_t FrameQueue::depth() const {
  std::lock_guard<std::mutex> lk(mx_);
  return q_.size() + in_work_;
}

std::size_t FrameQueue::bytes() const {
  std::lock_guard<std::mutex> lk(mx_);
  return bytes_;
}

std::size_t FrameQueue::max_bytes() const {
  std::lock_guard<std::mutex> lk(mx_);
  return max_bytes_;
}

std::uint64_t FrameQueue::lost() const {
  std::lock_guard<std::mutex> lk(mx_);
  return lost_;
}

FramePool::FramePool(std::size_t max_bytes) : st_(std::make_shared<State>()) { st_->max_bytes = max_bytes; }

std::shared_ptr<Frame> FramePool::acquire(std::size_t pixels) {
  const std::size_t want = pixels * sizeof(std::uint16_t) + frame_overhead_bytes;
  std::unique_ptr<Frame> obj;
  std::size_t cost = want;
  {
    std::lock_guard<std::mutex> lk(st_->mx);
    if (st_->max_frames > 0 && st_->out_frames >= st_->max_frames) return nullptr;
    // A free frame of about this size is taken as it is; one much larger
    // would hold more than the frame needs and is let go.
    while (!st_->free.empty() && !obj) {
      std::unique_ptr<Frame> f = std::move(st_->free.back());
      st_->free.pop_back();
      st_->free_bytes -= std::min(st_->free_bytes, frame_cost(*f));
      // For 1000 pixels, a capacity from 1000 to 2064 is reused.
      if (f->pixels.capacity() >= pixels && f->pixels.capacity() <= 2 * pixels + 64)
        obj = std::move(f);
      else
        st_->released_since_trim += frame_cost(*f);
    }
    // A reused frame is charged at its real size, which may exceed what was asked for.
    if (obj) cost = frame_cost(*obj);
    // With nothing out, a single frame may exceed the limit, so a small limit cannot stop the flow
    // entirely.
    if (st_->out_bytes > 0 && st_->out_bytes + cost > st_->max_bytes) {
      if (obj && st_->free_bytes + cost <= free_reserve(st_->max_bytes)) {
        st_->free_bytes += cost;
        st_->free.push_back(std::move(obj));
      }
      return nullptr;
    }
    // Booked before the allocation, which runs unlocked, so that concurrent calls see these bytes
    // as used; the catch block takes the booking back.
    st_->out_bytes += cost;
    ++st_->out_frames;
  }
  try {
    if (!obj) {
      obj = std::make_unique<Frame>();
      obj->pixels.reserve(pixels);
    }
  } catch (...) {
    std::lock_guard<std::mutex> lk(st_->mx);
    st_->out_bytes -= cost;
    --st_->out_frames;
    throw;
  }
  // The deleter owns a share of the state, so frames may outlive the pool.
  std::shared_ptr<State> st = st_;
  return std::shared_ptr<Frame>(obj.release(), [st, cost](Frame* p) {
    std::unique_ptr<Frame> back(p);
    back->pixels.release();  // a buffer lent to the frame goes back now
    // Measured again, as the pixel storage may have changed while out. The booking is undone with
    // the original `cost`, the free list is charged with the present size.
    const std::size_t now = frame_cost(*back);
    std::lock_guard<std::mutex> lk(st->mx);
    st->out_bytes -= std::min(st->out_bytes, cost);
    --st->out_frames;
    if (st->free_bytes + now <= free_reserve(st->max_bytes)) {
      st->free_bytes += now;
      st->free.push_back(std::move(back));
    } else {
      st->released_since_trim += now;
    }
  });
}

void FramePool::set_max_bytes(std::size_t n) {
  std::lock_guard<std::mutex> lk(st_->mx);
  st_->max_bytes = n;
  // Shrinks the free list to the new reserve: a limit of 80 MiB keeps at most 10 MiB, and from 256
  // MiB up it stays at 32 MiB. Frames already out are unaffected.
  while (!st_->free.empty() && st_->free_bytes > free_reserve(n)) {
    st_->free_bytes -= std::min(st_->free_bytes, frame_cost(*st_->free.back()));
    st_->released_since_trim += frame_cost(*st_->free.back());
    st_->free.pop_back();
  }
}

void FramePool::set_max_frames(std::size_t n) {
  std::lock_guard<std::mutex> lk(st_->mx);
  // 0 means no limit on the number of frames.
  st_->max_frames = n;
}

std::size_t FramePool::bytes_out() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->out_bytes;
}

std::size_t FramePool::frames_out() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->out_frames;
}

std::size_t FramePool::max_bytes() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->max_bytes;
}

std::size_t FramePool::max_frames() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->max_frames;
}

void FramePool::trim() {
  {
    std::lock_guard<std::mutex> lk(st_->mx);
    if (st_->released_since_trim < trim_after_bytes) return;
    st_->released_since_trim = 0;
  }
  // Outside the lock, since walking the heap can take long and would hold up acquire() and
  // returning frames.
  malloc_trim(0);
}

void FramePipeline::add_consumer(std::shared_ptr<FrameQueue> q) {
  std::lock_guard<std::mutex> lk(mx_);
  consumers_.push_back(std::move(q));
  // An atomic copy of the list's size, which lets has_consumers() answer without the lock.
  count_ = consumers_.size();
}

void FramePipeline::remove_consumer(const FrameQueue* q) {
  std::lock_guard<std::mutex> lk(mx_);
  std::erase_if(consumers_, [q](const auto& c) { return c.get() == q; });
  count_ = consumers_.size();
}

bool FramePipeline::has_consumers() const { return count_.load() > 0; }

int FramePipeline::publish(const std::shared_ptr<const Frame>& f) {
  // Under the lock, without a copy of the list for every frame: a push never
  // waits, and no queue takes this lock.
  std::lock_guard<std::mutex> lk(mx_);
  int n = 0;
  // The queues share one frame, not copies, and one that refuses it doesn't keep it from the
  // others.
  for (const auto& q : consumers_) n += q->push(f) ? 1 : 0;
  return n;
}

// Enters a loss in every consumer's count without pushing a frame.
void FramePipeline::count_lost() {
  std::lock_guard<std::mutex> lk(mx_);
  for (const auto& q : consumers_) q->count_lost();
}

}  // namespace varox::detail
