// Diagnostic lines of the framework and its locations.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varox {

// Formats one diagnostic line and writes "<name> <text>" to standard error,
// after the time (ISO-8601 UTC, from the process clock) and the line's level:
//   2026-05-04T10:00:00.123Z ERROR CAM1 set_hs(): ... Error: ...
// `name` is normally the location name. A trailing newline in the text is dropped.
void printftostderr(std::string_view name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vprintftostderr(std::string_view name, const char* fmt, va_list args);

// Writes one already formatted line; `flags` is accepted for compatibility with
// callers that mark lines (bit 31: change-log line) and is recorded with the line.
void printtostderr(std::string_view name, std::string_view text, unsigned flags = 0);

// Levels of a line. A caller marks one with level_flag(); an unmarked
// change-log line (kChangeLogLine) is information; any other unmarked line
// takes its level from the status it ends with ("failed: OK" and "Error: NOT
// supported" are warnings) or else from an error marker ("Error: ",
// "failed", ...) outside its quoted text, else information.
enum class LogLevel { debug, info, warning, error };
constexpr unsigned kChangeLogLine = 1u << 31;  // the flag of a change-log line
constexpr unsigned kLevelShift = 28;
constexpr unsigned kLevelMask = 7u << kLevelShift;  // 0: unmarked
constexpr unsigned level_flag(LogLevel l) { return (static_cast<unsigned>(l) + 1) << kLevelShift; }
LogLevel level_of(std::string_view text, unsigned flags);
const char* level_name(LogLevel l);  // "DEBUG", "INFO", "WARNING", "ERROR"

// Line format on standard error: text (above) or one JSON object per line,
//   {"time":"2026-05-04T10:00:00.123Z","level":"error","name":"CAM1","text":"..."}
// Control characters and bytes that are not UTF-8 are escaped in either form,
// so a line is always one line.
enum class LogFormat { text, json };
void set_log_format(LogFormat f);
LogFormat log_format();
// Parses "text" or "json"; false for anything else.
bool parse_log_format(std::string_view name, LogFormat* f);

// The line as it is written to standard error (without the newline).
std::string format_line(std::int64_t epoch_us, std::string_view name, std::string_view text, unsigned flags,
                        LogFormat format);
// ISO-8601 UTC with milliseconds, e.g. "2026-05-04T10:00:00.123Z".
std::string iso8601_utc(std::int64_t epoch_us);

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

// Counts, from its construction on, the printed lines whose text begins with
// `prefix`, by the name they carry (the location). Nothing else is kept.
class LineCounter {
 public:
  explicit LineCounter(std::string prefix);
  ~LineCounter();
  LineCounter(const LineCounter&) = delete;
  LineCounter& operator=(const LineCounter&) = delete;
  std::uint64_t count(std::string_view name) const;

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
