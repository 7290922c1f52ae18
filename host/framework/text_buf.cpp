/*
 * Holds a short text in a fixed buffer behind a mutex, cutting longer input to capacity - 1
 * characters plus the terminator.
 */
#include "varox/text_buf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace varox {

void TextBuf::set(std::string_view text) {
  std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::lock_guard<std::mutex> lk(mx_);
  // Skipped for an empty view, whose data pointer may be null.
  if (n > 0) std::memcpy(buf_, text.data(), n);
  buf_[n] = '\0';
}

void TextBuf::printf(const char* fmt, ...) {
  char tmp[capacity];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt ? fmt : "", ap);
  va_end(ap);
  // A formatting error leaves an empty text.
  if (n < 0) tmp[0] = '\0';
  std::lock_guard<std::mutex> lk(mx_);
  std::memcpy(buf_, tmp, capacity);
  buf_[capacity - 1] = '\0';
}

std::string TextBuf::str() const {
  std::lock_guard<std::mutex> lk(mx_);
  return std::string(buf_);
}

bool TextBuf::empty() const {
  std::lock_guard<std::mutex> lk(mx_);
  return buf_[0] == '\0';
}

}  // namespace varox
