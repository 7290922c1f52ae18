// Fixed-capacity ring of values: the newest `capacity` values, oldest first.
// The storage is allocated whole when the capacity is set, so pushing neither
// allocates nor makes the process grow. Not synchronised: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace varox {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity = 0) { set_capacity(capacity); }

  std::size_t capacity() const { return slots_.size(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == slots_.size(); }
  // Values pushed since construction or the last clear(), dropped ones included.
  std::uint64_t pushed() const { return pushed_; }

  // Appends `v`; when the ring is full the oldest value makes room and true is
  // returned. A ring of capacity 0 keeps nothing (and returns true).
  bool push(T v) {
    ++pushed_;
    if (slots_.empty()) return true;
    bool dropped = full();
    slots_[(head_ + size_) % slots_.size()] = std::move(v);  // the oldest slot when full
    if (dropped)
      head_ = (head_ + 1) % slots_.size();
    else
      ++size_;
    return dropped;
  }

  // i = 0 is the oldest value.
  T& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // Removes and returns the oldest value; the ring must not be empty.
  T take_front() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return v;
  }

  void clear() {
    head_ = size_ = 0;
    pushed_ = 0;
  }

  // New capacity; the newest values that fit stay.
  void set_capacity(std::size_t capacity) {
    std::vector<T> kept;
    std::size_t keep = size_ < capacity ? size_ : capacity;
    kept.reserve(capacity);
    for (std::size_t i = size_ - keep; i < size_; ++i) kept.push_back(std::move((*this)[i]));
    kept.resize(capacity);
    slots_ = std::move(kept);
    head_ = 0;
    size_ = keep;
  }

  std::vector<T> to_vector() const {
    std::vector<T> r;
    r.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) r.push_back((*this)[i]);
    return r;
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0, size_ = 0;
  std::uint64_t pushed_ = 0;
};

}  // namespace varox
