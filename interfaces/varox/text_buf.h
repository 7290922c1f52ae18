// Fixed-size text buffer behind a read-only string property. Written by the
// camera threads, read by client requests: every access takes its lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace varox {

class TextBuf {
 public:
  static constexpr std::size_t capacity = 80;  // including the terminator

  void set(std::string_view text);  // truncated to capacity - 1 characters
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void clear() { set({}); }
  std::string str() const;
  bool empty() const;
  // Changes after any text buffer of the process took a different text (a
  // text set again unchanged leaves it): what was read of text buffers at one
  // generation is what they hold while it stays the same.
  static std::uint64_t generation() { return generation_.load(std::memory_order_acquire); }

 private:
  void store(const char* text, std::size_t n);  // caller holds mx_
  static inline std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mx_;
  char buf_[capacity] = {};
};

}  // namespace varox
