// Diagnostic lines of the framework and its locations.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace varox {

// Formats one diagnostic line and writes "<name> <text>" to standard error.
// `name` is normally the location name. A trailing newline in the text is dropped.
void printftostderr(std::string_view name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vprintftostderr(std::string_view name, const char* fmt, va_list args);

// Writes one already formatted line; `flags` is accepted for compatibility with
// callers that mark lines (bit 31: change-log line) and is recorded with the line.
void printtostderr(std::string_view name, std::string_view text, unsigned flags = 0);

struct PrintedLine {
  std::string name;
  std::string text;
  unsigned flags = 0;
};

// While a LineCapture lives, every printed line is also recorded in it (from any
// thread). With echo off the lines are not written to standard error.
class LineCapture {
 public:
  explicit LineCapture(bool echo = false);
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  std::vector<PrintedLine> lines() const;
  std::vector<std::string> texts() const;  // just the texts, in order
  bool contains(std::string_view text) const;  // a line whose text equals `text`
  std::size_t count(std::string_view text) const;
  void clear();

  struct Impl;

 private:
  Impl* impl_;
};

// Runs `fn` and returns the texts of the lines printed meanwhile (from any thread).
template <class Fn>
std::vector<std::string> capture_lines(Fn&& fn, bool echo = false) {
  LineCapture cap(echo);
  fn();
  return cap.texts();
}

}  // namespace varox
