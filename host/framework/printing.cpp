#include "varox/printing.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <ctime>
#include <mutex>

#include "varox/clock.h"
#include "change_notes.h"

namespace varox {

struct LineCapture::Impl {
  bool echo = false;
  mutable std::mutex mx;
  std::vector<PrintedLine> lines;
};

namespace {

}  // namespace

struct LineCounter::Impl {
  // Set before the counter is enlisted and not changed afterwards, which is why printtostderr()
  // compares it without taking mx.
  std::string prefix;
  mutable std::mutex mx;
  // The transparent comparison allows lookups by string_view without building a string.
  std::map<std::string, std::uint64_t, std::less<>> by_name;
};

namespace {

// Holds plain pointers and owns none of the objects; their destructors take them out through
// enlist().
struct Registry {
  std::mutex mx;
  std::vector<LineCapture::Impl*> captures;
  std::vector<LineCounter::Impl*> counters;
};

// Never destroyed: objects destroyed at exit may still print.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Keeps lines from different threads whole. It is separate from the registry lock, so a slow
// stderr does not hold up captures and counters.
std::mutex& stderr_mx() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::atomic<LogFormat> g_format{LogFormat::text};

// Markers of unmarked lines, checked in order; the first found sets the level.
struct Marker {
  std::string_view text;
  LogLevel level;
};
// Error markers stand before warning markers, so a text with both "warning" and "failed" is an
// error. Matching is case-sensitive and finds a marker anywhere in the text.
constexpr Marker kMarkers[] = {
    {"Error", LogLevel::error},          {"ERROR", LogLevel::error},
    {"failed", LogLevel::error},         {"Failed", LogLevel::error},
    {"cannot ", LogLevel::error},        {"DEAD", LogLevel::error},
    {"warning", LogLevel::warning},      {"Warning", LogLevel::warning},
    {"out of limit", LogLevel::warning}, {"NOT supported", LogLevel::warning},
    {"not supported", LogLevel::warning}, {"Not supported", LogLevel::warning},
};

// Status texts a line may end with ("... failed: OK", "... Error: NOT
// supported") that are no failure of the camera: such a line is not an error
// whatever words come before. Any other status text is a failure.
struct QuietStatus {
  std::string_view text;
  LogLevel level;
};
constexpr QuietStatus kQuietStatuses[] = {
    {"OK", LogLevel::warning},             // the call succeeded; the step still did not
    {"NOT supported", LogLevel::warning},  // the camera lacks the feature
};
constexpr std::string_view kStatusLeads[] = {"failed: ", "Error: "};

// The text with every span in double quotes (a client's or a camera's text,
// quoted by whoever printed it; backslash escapes inside) blanked: words in
// such text never set the level.
std::string unquoted(std::string_view text) {
  std::string out(text);
  bool in = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in && c == '\\' && i + 1 < out.size()) {
      out[i] = out[i + 1] = ' ';
      ++i;
      continue;
    }
    if (c == '"') in = !in;
    if (in || c == '"') out[i] = ' ';
  }
  return out;
}

// The status a line ends with, after its last "failed: " or "Error: ".
std::string_view status_of(std::string_view text) {
  std::size_t at = std::string_view::npos, lead = 0;
  for (std::string_view l : kStatusLeads) {
    const std::size_t p = text.rfind(l);
    if (p != std::string_view::npos && (at == std::string_view::npos || p > at)) at = p, lead = l.size();
  }
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + lead);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  return rest;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Goes through unsigned char because plain char may be signed, and bytes from 0x80 up would then
  // compare as negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte gives the length: 0xC3 starts two bytes, for example. Continuation bytes, 0xC0,
  // 0xC1 and values above 0xF4 cannot start a sequence and give 0.
  std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // Must come before the later bytes are read, since a sequence may be cut off at the end of s.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F))) return 0;  // overlong, > U+10FFFF
  return n;
}

// A character that ends a line for some reader: C1 controls (NEL among
// them, U+0080 to U+009F) and the line and paragraph separators U+2028 and
// U+2029. Its code point, or 0 for any other sequence.
unsigned line_breaking(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 2 && b(0) == 0xC2 && b(1) <= 0x9F) return b(1);
  if (n == 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 0x2000u + (b(2) - 0x80u);
  return 0;
}

// Appends `s` with control characters and stray bytes escaped: "\xNN" in text
// lines, JSON escapes (stray bytes as "\u00NN" of the byte) in JSON lines;
// characters that break lines as "\uNNNN" in both.
void append_escaped(std::string& out, std::string_view s, bool json) {
  char hex[8];
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8_length(s, i);
    if (const unsigned cp = n > 1 ? line_breaking(s, i, n) : 0) {
      std::snprintf(hex, sizeof hex, "\\u%04x", cp);
      out.append(hex);
      i += n;
      continue;
    }
    const bool control = c < 0x20 || c == 0x7F;
    if (n > 1 || (n == 1 && !control && !(json && (c == '"' || c == '\\')))) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (json && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t' && !json) {
      out.push_back('\t');
    } else {
      std::snprintf(hex, sizeof hex, json ? "\\u%04x" : "\\x%02x", c);
      out.append(hex);
    }
    ++i;
  }
}

}  // namespace

// A line's level: the one its printer marked; else information for a
// change-log line (it records a value, and carries a client's name and text);
// else from the status the line ends with; else from the markers. Quoted
// text counts for neither.
LogLevel level_of(std::string_view text, unsigned flags) {
  if (unsigned marked = (flags & kLevelMask) >> kLevelShift; marked != 0 && marked <= 4)
    return static_cast<LogLevel>(marked - 1);
  if (flags & kChangeLogLine) return LogLevel::info;
  const std::string own = unquoted(text);
  const std::string_view status = status_of(own);
  for (const QuietStatus& q : kQuietStatuses)
    if (status == q.text) return q.level;
  for (const Marker& m : kMarkers)
    if (own.find(m.text) != std::string::npos) return m.level;
  return LogLevel::info;
}

const char* level_name(LogLevel l) {
  // Indexed by the level's value, so the order must match the enumerators.
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
  return kNames[static_cast<int>(l)];
}

void set_log_format(LogFormat f) { g_format.store(f); }
LogFormat log_format() { return g_format.load(); }

// An unknown name returns false and leaves *f unchanged.
bool parse_log_format(std::string_view name, LogFormat* f) {
  if (name == "text") *f = LogFormat::text;
  else if (name == "json") *f = LogFormat::json;
  else return false;
  return true;
}

std::string iso8601_utc(std::int64_t epoch_us) {
  std::int64_t s = epoch_us / 1000000, us = epoch_us % 1000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 this
  // gives second -1 and 999999 microseconds, printed as 1969-12-31T23:59:59.999Z.
  if (us < 0) {
    us += 1000000;
    --s;
  }
  const std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // Microseconds are cut to milliseconds, not rounded.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us / 1000));
  return buf;
}

// Returns the line without a final newline; printtostderr() adds it. In text form, name "door" and
// text "opened" give the time, then "INFO door opened".
std::string format_line(std::int64_t epoch_us, std::string_view name, std::string_view text, unsigned flags,
                        LogFormat format) {
  const LogLevel level = level_of(text, flags);
  std::string line;
  line.reserve(name.size() + text.size() + 64);
  if (format == LogFormat::json) {
    std::string lower = level_name(level);
    // Plain ASCII arithmetic is enough because the level names consist of capitals.
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    line += "{\"time\":\"" + iso8601_utc(epoch_us) + "\",\"level\":\"" + lower + "\",\"name\":\"";
    append_escaped(line, name, true);
    line += "\",\"text\":\"";
    append_escaped(line, text, true);
    line += "\"}";
    return line;
  }
  line += iso8601_utc(epoch_us);
  line.push_back(' ');
  line += level_name(level);
  line.push_back(' ');
  // An empty name is left out together with its blank; the JSON form keeps the field with an empty
  // value.
  if (!name.empty()) {
    append_escaped(line, name, false);
    line.push_back(' ');
  }
  append_escaped(line, text, false);
  return line;
}

void printtostderr(std::string_view name, std::string_view text, unsigned flags) {
  detail::note_line(name, text, flags);
  bool echo = true;
  {
    Registry& r = registry();
    // Held through both loops: a capture or counter being destroyed must wait for this lock in
    // enlist(), so its pointer stays valid here.
    std::lock_guard<std::mutex> lk(r.mx);
    for (LineCapture::Impl* c : r.captures) {
      std::lock_guard<std::mutex> lc(c->mx);
      c->lines.push_back(PrintedLine{std::string(name), std::string(text), flags});
      // One capture without echo is enough to keep the line off stderr, whatever the others ask
      // for.
      if (!c->echo) echo = false;
    }
    for (LineCounter::Impl* c : r.counters) {
      // The prefix is compared with the text, while the count is kept per name: prefix "retry"
      // counts "retry 3 of 5" under the name that printed it.
      if (text.substr(0, c->prefix.size()) != c->prefix) continue;
      std::lock_guard<std::mutex> lc(c->mx);
      auto it = c->by_name.find(name);
      if (it == c->by_name.end()) it = c->by_name.emplace(std::string(name), 0).first;
      ++it->second;
    }
  }
  if (!echo) return;
  std::string line = format_line(clock::now_us(), name, text, flags, log_format());
  line.push_back('\n');
  std::lock_guard<std::mutex> lk(stderr_mx());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void vprintftostderr(std::string_view name, const char* fmt, va_list args) {
  if (!fmt) fmt = "";
  va_list copy;
  // The arguments may be needed twice, and a va_list cannot be read again after use, so the first
  // attempt works on a copy.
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
    // One extra byte makes room for the zero that vsnprintf() writes; the last resize() drops it
    // again.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<std::size_t>(n));
  }
  // One trailing newline is dropped, because the line gets its own and this one would appear as
  // \x0a.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  printtostderr(name, text, 0);
}

void printftostderr(std::string_view name, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintftostderr(name, fmt, ap);
  va_end(ap);
}

namespace {

// Adds a capture or counter to the registry's list, or takes it out.
template <class T>
void enlist(std::vector<T*> Registry::*list, T* item, bool add) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mx);
  // The member pointer selects which list to change, so captures and counters share this code and
  // its lock.
  if (add) (r.*list).push_back(item);
  else std::erase(r.*list, item);
}

}  // namespace

LineCapture::LineCapture(bool echo) : impl_(new Impl) {
  // Set before enlisting, since another thread may print to this capture as soon as it is on the
  // list.
  impl_->echo = echo;
  enlist(&Registry::captures, impl_, true);
}

LineCapture::~LineCapture() {
  // Must come before the delete: once enlist() returns, no printing thread can still hold the
  // pointer.
  enlist(&Registry::captures, impl_, false);
  delete impl_;
}

LineCounter::LineCounter(std::string prefix) : impl_(new Impl) {
  impl_->prefix = std::move(prefix);
  enlist(&Registry::counters, impl_, true);
}

LineCounter::~LineCounter() {
  enlist(&Registry::counters, impl_, false);
  delete impl_;
}

std::uint64_t LineCounter::count(std::string_view name) const {
  std::lock_guard<std::mutex> lk(impl_->mx);
  auto it = impl_->by_name.find(name);
  // A name that has not been counted yet gives 0 and is not added to the map.
  return it == impl_->by_name.end() ? 0 : it->second;
}

// Returns a copy, so the caller can go through it while other threads keep printing.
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

// Compares the whole text, not a part of it, and ignores names and flags; contains() follows the
// same rule.
std::size_t LineCapture::count(std::string_view text) const {
  std::lock_guard<std::mutex> lk(impl_->mx);
  std::size_t n = 0;
  for (const auto& l : impl_->lines)
    if (l.text == text) ++n;
  return n;
}

// The capture stays enlisted and goes on collecting lines.
void LineCapture::clear() {
  std::lock_guard<std::mutex> lk(impl_->mx);
  impl_->lines.clear();
}

}  // namespace varox
