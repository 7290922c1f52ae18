/*
 * Recycles pixel buffers of one current size within a byte budget. take() hands out a free or new
 * buffer as a Spare, release() passes it to the caller, and lend() wraps a buffer so that its last
 * reader brings it back through give_back(). Spares and lent pointers share ownership of the
 * State, so they may outlive the bank. Its mutex guards the free list and held, the bytes counted
 * against the budget.
 */
#include "buffer_bank.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace varox::detail {

BufferBank::State::~State() {
  for (std::uint16_t* p : free) std::free(p);
}

std::size_t BufferBank::State::keep() const {
  // Enough for the frames a consumer gives back at once (a new buffer costs
  // the readout its pages' first touch), an eighth of the budget and 32 MiB
  // at most, as the frame pool keeps, and always two (the one lent and the
  // next).
  constexpr std::size_t most_bytes = std::size_t{32} << 20;
  if (bytes == 0) return 0;
  // Callers hold mx. With a budget of 256 MiB, buffers of 8 MiB give 4; buffers of 64 MiB give 0,
  // raised to 2.
  return std::max<std::size_t>(std::min(max_bytes / 8, most_bytes) / bytes, 2);
}

void BufferBank::State::give_back(std::uint16_t* p, std::size_t n) {
  {
    std::lock_guard<std::mutex> lk(mx);
    // A buffer of another size than the current one is freed; a kept one stays counted in held.
    if (n == bytes && free.size() < keep()) {
      free.push_back(p);
      return;
    }
    held -= std::min(held, n);
  }
  std::free(p);
}

BufferBank::BufferBank(std::size_t max_bytes) : st_(std::make_shared<State>()) { st_->max_bytes = max_bytes; }

BufferBank::Spare& BufferBank::Spare::operator=(Spare&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    p_ = std::exchange(o.p_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

// The caller owns the buffer from here and its bytes leave the budget; lend() counts them again.
std::uint16_t* BufferBank::Spare::release() {
  if (p_) {
    std::lock_guard<std::mutex> lk(st_->mx);
    st_->held -= std::min(st_->held, bytes_);
  }
  st_.reset();
  bytes_ = 0;
  return std::exchange(p_, nullptr);
}

void BufferBank::Spare::reset() {
  if (p_) st_->give_back(std::exchange(p_, nullptr), bytes_);
  st_.reset();
  bytes_ = 0;
}

void BufferBank::set_buffer_bytes(std::size_t bytes) {
  std::vector<std::uint16_t*> gone;
  {
    std::lock_guard<std::mutex> lk(st_->mx);
    if (bytes == st_->bytes) return;
    gone.swap(st_->free);
    // Needs the old size, so it comes before the assignment. Buffers still out carry their own
    // size and are sorted in give_back().
    st_->held -= std::min(st_->held, gone.size() * st_->bytes);
    st_->bytes = bytes;
  }
  for (std::uint16_t* p : gone) std::free(p);
}

void BufferBank::set_max_bytes(std::size_t bytes) {
  std::vector<std::uint16_t*> gone;
  {
    std::lock_guard<std::mutex> lk(st_->mx);
    if (bytes == st_->max_bytes) return;
    st_->max_bytes = bytes;
    // Only free buffers can go, so held may stay above the new limit until others return.
    while (!st_->free.empty() && (st_->free.size() > st_->keep() || st_->held > bytes)) {
      gone.push_back(st_->free.back());
      st_->free.pop_back();
      st_->held -= std::min(st_->held, st_->bytes);
    }
  }
  for (std::uint16_t* p : gone) std::free(p);
}

BufferBank::Spare BufferBank::take() {
  Spare s;
  std::size_t n;
  {
    std::lock_guard<std::mutex> lk(st_->mx);
    n = st_->bytes;
    if (n == 0) return s;
    if (!st_->free.empty()) {
      s.p_ = st_->free.back();
      st_->free.pop_back();
    } else {
      // Reusing a free buffer skips this check, as it is already counted. With a limit of 100 and
      // 80 held, a new one of 40 is refused.
      if (st_->held + n > st_->max_bytes) return s;
      // Reserved before allocating outside the lock, so parallel callers cannot overshoot
      // together; undone below if calloc fails.
      st_->held += n;
    }
  }
  // A new buffer is zeroed, while a reused one still holds old pixels.
  if (!s.p_) s.p_ = static_cast<std::uint16_t*>(std::calloc(n, 1));
  if (!s.p_) {
    std::lock_guard<std::mutex> lk(st_->mx);
    st_->held -= std::min(st_->held, n);
    return s;
  }
  s.st_ = st_;
  s.bytes_ = n;
  return s;
}

std::shared_ptr<const std::uint16_t> BufferBank::lend(std::uint16_t* p, std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lk(st_->mx);
    // The limit is not checked here: held may pass it, and take() then allocates nothing new until
    // enough comes back.
    st_->held += bytes;
  }
  std::shared_ptr<State> st = st_;
  // Should the control block not be had, the deleter gives the buffer back.
  return std::shared_ptr<const std::uint16_t>(
      p, [st, bytes](const std::uint16_t* q) { st->give_back(const_cast<std::uint16_t*>(q), bytes); });
}

std::size_t BufferBank::buffer_bytes() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->bytes;
}

std::size_t BufferBank::held_bytes() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->held;
}

std::size_t BufferBank::free_buffers() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->free.size();
}

std::size_t BufferBank::max_bytes() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->max_bytes;
}

}  // namespace varox::detail
