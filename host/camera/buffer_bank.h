// Spare pixel buffers of the output buffer's size. The output thread swaps
// the output buffer for a spare and lends the buffer it took to the frame (or
// the live view's image) instead of copying its pixels; when the last holder
// lets go, the buffer comes back to a small free list, last in first out (the
// buffer used last, likely still in cache, goes out first). Every buffer of
// the bank (free, spare or lent) counts against its byte budget; a buffer of
// another size than the current one never comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace varox::detail {

// Whether a buffer of `buffer_bytes` is lent for an image of `image_bytes`:
// when the image fills at least half of it (a buffer for the whole sensor
// would hold a small region's frame many times over).
inline bool worth_lending(std::size_t image_bytes, std::size_t buffer_bytes) {
  return image_bytes > 0 && image_bytes * 2 >= buffer_bytes;
}

class BufferBank {
  struct State;

 public:
  explicit BufferBank(std::size_t max_bytes);

  // One buffer of the bank, back to it when let go.
  class Spare {
   public:
    Spare() = default;
    Spare(Spare&& o) noexcept { *this = std::move(o); }
    Spare& operator=(Spare&& o) noexcept;
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;
    ~Spare() { reset(); }
    std::uint16_t* get() const { return p_; }
    std::size_t bytes() const { return bytes_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The buffer leaves the bank (its budget too): the caller owns it now and
    // frees it with std::free.
    std::uint16_t* release();
    void reset();

   private:
    friend class BufferBank;
    std::shared_ptr<State> st_;
    std::uint16_t* p_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // The size of the buffers from now on; free buffers of another size are freed.
  void set_buffer_bytes(std::size_t bytes);
  void set_max_bytes(std::size_t bytes);
  // The free buffer returned last, else a new one (zeroed) within the budget;
  // empty when there is neither or no size is set.
  Spare take();
  // Takes `p` (`bytes` long, from malloc) into the bank: shared by whoever
  // holds the result, back to the bank when the last lets go. Counted against
  // the budget even beyond it (a swap for a spare leaves the count as it was).
  std::shared_ptr<const std::uint16_t> lend(std::uint16_t* p, std::size_t bytes);

  std::size_t buffer_bytes() const;
  std::size_t held_bytes() const;  // of every buffer of the bank
  std::size_t free_buffers() const;
  std::size_t max_bytes() const;

 private:
  struct State {
    mutable std::mutex mx;
    std::size_t bytes = 0;  // size of the buffers
    std::size_t max_bytes = 0, held = 0;
    std::vector<std::uint16_t*> free;  // the top is the one returned last
    ~State();
    // A buffer comes back: kept when of the current size and the free list
    // has room, else freed.
    void give_back(std::uint16_t* p, std::size_t bytes);
    std::size_t keep() const;  // free buffers kept at most
  };
  std::shared_ptr<State> st_;
};

}  // namespace varox::detail
