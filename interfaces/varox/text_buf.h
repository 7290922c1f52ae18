// Fixed-size text buffer behind a read-only string property. Written by the
// camera threads, read by client requests: every access takes its lock.
#pragma once

#include <cstddef>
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

 private:
  mutable std::mutex mx_;
  char buf_[capacity] = {};
};

}  // namespace varox
