#include "varox/printing.h"

#include <cstdio>
#include <mutex>

namespace varox {

struct LineCapture::Impl {
  bool echo = false;
  mutable std::mutex mx;
  std::vector<PrintedLine> lines;
};

namespace {

struct Registry {
  std::mutex mx;
  std::vector<LineCapture::Impl*> captures;
};

// Never destroyed: objects destroyed at exit may still print.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::mutex& stderr_mx() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

void printtostderr(std::string_view name, std::string_view text, unsigned flags) {
  bool echo = true;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mx);
    for (LineCapture::Impl* c : r.captures) {
      std::lock_guard<std::mutex> lc(c->mx);
      c->lines.push_back(PrintedLine{std::string(name), std::string(text), flags});
      if (!c->echo) echo = false;
    }
  }
  if (!echo) return;
  std::string line;
  line.reserve(name.size() + text.size() + 2);
  if (!name.empty()) {
    line.append(name);
    line.push_back(' ');
  }
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lk(stderr_mx());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void vprintftostderr(std::string_view name, const char* fmt, va_list args) {
  if (!fmt) fmt = "";
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string text;
  if (n < 0) {
    text = fmt;  // formatting failed: show the format itself
  } else if (static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<std::size_t>(n));
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  printtostderr(name, text, 0);
}

void printftostderr(std::string_view name, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintftostderr(name, fmt, ap);
  va_end(ap);
}

LineCapture::LineCapture(bool echo) : impl_(new Impl) {
  impl_->echo = echo;
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mx);
  r.captures.push_back(impl_);
}

LineCapture::~LineCapture() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mx);
    std::erase(r.captures, impl_);
  }
  delete impl_;
}

std::vector<PrintedLine> LineCapture::lines() const {
  std::lock_guard<std::mutex> lk(impl_->mx);
  return impl_->lines;
}

std::vector<std::string> LineCapture::texts() const {
  std::lock_guard<std::mutex> lk(impl_->mx);
  std::vector<std::string> r;
  r.reserve(impl_->lines.size());
  for (const auto& l : impl_->lines) r.push_back(l.text);
  return r;
}

bool LineCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LineCapture::count(std::string_view text) const {
  std::lock_guard<std::mutex> lk(impl_->mx);
  std::size_t n = 0;
  for (const auto& l : impl_->lines)
    if (l.text == text) ++n;
  return n;
}

void LineCapture::clear() {
  std::lock_guard<std::mutex> lk(impl_->mx);
  impl_->lines.clear();
}

}  // namespace varox
