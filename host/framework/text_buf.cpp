/*
 * Holds a short text that threads write and read under one lock, cut to capacity - 1 characters.
 * set() cuts the caller's view and printf() formats into a local array; both then pass through
 * store(), which advances generation_ only when the text changes. Readers get a copy or a yes/no
 * answer.
 */
#include "varox/text_buf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace varox {

// The caller holds mx_ and passes n below capacity, so that the terminator written at buf_[n]
// stays inside the buffer.
void TextBuf::store(const char* text, std::size_t n) {
  if (std::strlen(buf_) == n && (n == 0 || std::memcmp(buf_, text, n) == 0)) return;  // an empty view may have no data
  if (n > 0) std::memcpy(buf_, text, n);
  buf_[n] = '\0';
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void TextBuf::set(std::string_view text) {
  std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::lock_guard<std::mutex> lk(mx_);
  store(text.data(), n);
}

void TextBuf::printf(const char* fmt, ...) {
  char tmp[capacity];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt ? fmt : "", ap);
  va_end(ap);
  if (n < 0) tmp[0] = '\0';
  tmp[capacity - 1] = '\0';
  std::lock_guard<std::mutex> lk(mx_);
  store(tmp, std::strlen(tmp));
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
