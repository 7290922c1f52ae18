/*
 * Turns configuration text into a File of server settings and location sections, and carries one
 * such section into a live location. Text passes line by line through comment stripping and a
 * parser that tracks the current section and throws ConfigError, with path and line, at the first
 * mistake. Applying a section works differently: it collects the errors of the properties and
 * throws them together, and runs the location's start-up steps only when there were none. The
 * bounds helpers bring integer, float and four-field camera parameters into one form, so that
 * checking, limiting and printing share the same code.
 */
#include "varox/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <algorithm>

#include "internal.h"
#include "varox/properties.h"
#include "varox/eq_fct.h"
#include "varox/printing.h"

namespace varox::config {

namespace {

[[noreturn]] void fail(const std::string& path, int line, const std::string& msg) {
  throw ConfigError(path + ":" + std::to_string(line) + ": " + msg);
}

// The line without its comment; throws on an unterminated text.
std::string strip_comment(const std::string& line, const std::string& path, int lineno) {
  // Quotes are tracked so that a '#' inside a text survives: `name = "a#b" # note` gives `name =
  // "a#b" `. A backslash escapes the next character only inside quotes; outside it is an ordinary
  // character.
  bool in_quotes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_quotes) {
      if (c == '\\') ++i;
      else if (c == '"') in_quotes = false;
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  // Also reached when the line ends in a backslash inside a text, since the skip runs past the end
  // with the quote still open.
  if (in_quotes) fail(path, lineno, "text not closed by a double quote");
  return line;
}

bool has_blank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

}  // namespace

// The pointer refers into `entries` and is invalid once that vector grows; null means the section
// does not set the property.
const Entry* Location::find(const std::string& property) const {
  for (const Entry& e : entries)
    if (e.name == property) return &e;
  return nullptr;
}

const Location* File::find(const std::string& location) const {
  for (const Location& l : locations)
    if (l.name == location) return &l;
  return nullptr;
}

// The fallback stands in only for a missing key; a value that does not parse throws. The error
// takes its line from `server_line`, so both maps must hold the same keys, as server_setting()
// ensures.
int File::server_int(const std::string& key, int fallback) const {
  auto it = server.find(key);
  if (it == server.end()) return fallback;
  int v = 0;
  std::string err;
  if (!detail::parse_int(it->second, &v, &err)) fail(path, server_line.at(key), "server setting " + key + ": " + err);
  return v;
}

// The value is parsed as a float and then widened, so it has float precision: 0.1 comes back as
// about 0.1000000015.
double File::server_double(const std::string& key, double fallback) const {
  auto it = server.find(key);
  if (it == server.end()) return fallback;
  float v = 0;
  std::string err;
  if (!detail::parse_float(it->second, &v, &err)) fail(path, server_line.at(key), "server setting " + key + ": " + err);
  return v;
}

// Quotes are optional: a value starting with a double quote is unquoted and must be well formed,
// while any other is returned as written, without outer blanks.
std::string File::server_string(const std::string& key, const std::string& fallback) const {
  auto it = server.find(key);
  if (it == server.end()) return fallback;
  std::string_view t = detail::trim(it->second);
  if (!t.empty() && t.front() == '"') {
    std::string v, err;
    if (!detail::unquote(t, &v, &err)) fail(path, server_line.at(key), "server setting " + key + ": " + err);
    return v;
  }
  return std::string(t);
}

// Keys of a location section that set the location for a front end rather
// than a property.
static bool is_location_setting(const std::string& key) {
  static const std::set<std::string> keys = {
      "tango_device",  // the location's name as a Tango device
  };
  return keys.count(key) != 0;
}

namespace {

// The state of a file being read, one line at a time.
class TextParser {
 public:
  // Keeps a reference to `path`, so the caller's string must outlive the parser.
  explicit TextParser(const std::string& path) : path_(path) { f_.path = path; }

  // Expects a trimmed, non-empty line without its comment, because front() is read unchecked.
  void line(std::string_view line, int lineno) {
    if (line.front() == '[') return section(line, lineno);
    // Only the first '=' separates, so `a = b = c` sets `a` to `b = c`.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail(path_, lineno, "expected NAME = value or [section]");
    std::string key(detail::trim(line.substr(0, eq)));
    std::string value(detail::trim(line.substr(eq + 1)));
    if (key.empty()) fail(path_, lineno, "a setting without a name");
    if (has_blank(key)) fail(path_, lineno, "bad name \"" + key + "\" (names have no blanks)");
    if (value.empty()) fail(path_, lineno, "property " + key + ": no value after '='");
    if (where_ == none) fail(path_, lineno, "property " + key + ": setting outside a section");
    if (where_ == server) return server_setting(key, value, lineno);
    location_setting(key, value, lineno);
  }

  // Call once, after the last line. A missing fct_code is otherwise noticed only when the next
  // header arrives, so the last section needs its own check here. The result is moved out, which
  // leaves the parser used up.
  File finish() {
    if (where_ == location && f_.locations.back().fct_code == 0)
      fail(path_, f_.locations.back().line, "section [" + f_.locations.back().name + "] has no fct_code");
    return std::move(f_);
  }

 private:
  void section(std::string_view line, int lineno) {
    if (line.back() != ']') fail(path_, lineno, "section header needs a closing ']'");
    std::string_view name = detail::trim(line.substr(1, line.size() - 2));
    if (name.empty() || has_blank(name) || name.find_first_of("[]") != std::string_view::npos)
      fail(path_, lineno, "bad section name \"" + std::string(name) + "\"");
    // Checks the section being left before `where_` changes; the error names the line of that
    // section's header, not the current one.
    if (where_ == location && f_.locations.back().fct_code == 0 && names_.empty())
      fail(path_, f_.locations.back().line, "section [" + f_.locations.back().name + "] has no fct_code");
    if (name == "server") {
      if (seen_server_) fail(path_, lineno, "second [server] section");
      seen_server_ = true;
      where_ = server;
      return;
    }
    // Location names must be unique, since File::find() returns the first match.
    if (f_.find(std::string(name))) fail(path_, lineno, "second section [" + std::string(name) + "]");
    Location l;
    l.name = std::string(name);
    l.line = lineno;
    f_.locations.push_back(std::move(l));
    // Property names need to be unique only within one section, so the set starts afresh.
    names_.clear();
    where_ = location;
  }

  void server_setting(const std::string& key, const std::string& value, int lineno) {
    if (f_.server.count(key)) fail(path_, lineno, "server setting " + key + " given twice");
    f_.server[key] = value;
    f_.server_line[key] = lineno;
  }

  void location_setting(const std::string& key, const std::string& value, int lineno) {
    Location& l = f_.locations.back();
    if (key == "fct_code") return function_code(l, value, lineno);
    if (l.fct_code == 0) fail(path_, lineno, "property " + key + ": section [" + l.name + "] must start with fct_code");
    // Such a key goes to `settings` and not to `entries`, so apply() does not look for a property
    // of that name.
    if (is_location_setting(key)) {
      if (!l.settings.emplace(key, Entry{key, value, lineno}).second)
        fail(path_, lineno, key + ": given twice in section [" + l.name + "]");
      return;
    }
    if (!names_.insert(key).second)
      fail(path_, lineno, "property " + key + ": given twice in section [" + l.name + "]");
    l.entries.push_back(Entry{key, value, lineno});
  }

  void function_code(Location& l, const std::string& value, int lineno) {
    if (l.fct_code != 0 || !names_.empty())
      fail(path_, lineno, "fct_code must be the first setting of section [" + l.name + "], and only once");
    std::string err;
    int code = 0;
    if (!detail::parse_int(value, &code, &err)) fail(path_, lineno, "fct_code: " + err);
    // Zero marks a section whose fct_code has not been read yet, so it cannot be accepted as a
    // code.
    if (code <= 0) fail(path_, lineno, "fct_code: must be a positive function code");
    l.fct_code = code;
  }

  const std::string& path_;
  File f_;
  enum { none, server, location } where_ = none;
  bool seen_server_ = false;
  std::set<std::string> names_;  // properties of the current location section
};

}  // namespace

// Blank and comment-only lines are skipped but still counted, so the line numbers in errors match
// the text as an editor shows it.
File parse_text(const std::string& text, const std::string& path) {
  TextParser parser(path);
  std::istringstream in(std::string(without_bom(text)));
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    std::string stripped = strip_comment(raw, path, lineno);
    std::string_view line = detail::trim(stripped);
    if (!line.empty()) parser.line(line, lineno);
  }
  return parser.finish();
}

File parse_file(const std::string& path) { return parse_text(read_file(path), path); }

namespace {

// Field values and bounds of a camera parameter (one field, or four for a
// record); false for a property without bounds.
struct Bounded {
  // The three vectors have equal length; check_bounds() and limited_text() index `lo` and `hi` by
  // the position in `value`.
  std::vector<double> value, lo, hi;
  bool is_float = false;
};

// Fills `b` only when it returns true. The fields are widened to double so that one set of helpers
// serves the integer and float kinds.
bool bounded_of(D_fct* p, Bounded* b) {
  if (auto* i = dynamic_cast<D_cam_param_int*>(p)) {
    *b = {{double(i->value())}, {double(i->get_min())}, {double(i->get_max())}, false};
  } else if (auto* f = dynamic_cast<D_cam_param_float*>(p)) {
    *b = {{double(f->value())}, {double(f->get_min())}, {double(f->get_max())}, true};
  } else if (auto* q = dynamic_cast<D_cam_param_iiii*>(p)) {
    const IIII v = q->value(), lo = q->get_min(), hi = q->get_max();
    *b = {{double(v.i1_data), double(v.i2_data), double(v.i3_data), double(v.i4_data)},
          {double(lo.i1_data), double(lo.i2_data), double(lo.i3_data), double(lo.i4_data)},
          {double(hi.i1_data), double(hi.i2_data), double(hi.i3_data), double(hi.i4_data)},
          false};
  } else {
    return false;
  }
  return true;
}

std::string number_text(double v, bool is_float) {
  return is_float ? plain_decimal(static_cast<float>(v)) : std::to_string(static_cast<long long>(v));
}

std::string join(const std::vector<double>& v, bool is_float) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + number_text(x, is_float);
  return s;
}

// Whether every field is within its bounds; `bounds` gets them as text.
bool check_bounds(const Bounded& b, std::string* bounds) {
  bool ok = true;
  std::string t;
  for (std::size_t k = 0; k < b.value.size(); ++k) {
    // Does not stop at the first bad field, because the text must list the bounds of all of them,
    // such as `0 ... 10, 0 ... 5`.
    ok = ok && b.value[k] >= b.lo[k] && b.value[k] <= b.hi[k];
    t += (t.empty() ? "" : ", ") + number_text(b.lo[k], b.is_float) + " ... " + number_text(b.hi[k], b.is_float);
  }
  if (bounds) *bounds = t;
  return ok;
}

}  // namespace

// Checks a text before it is stored: the property supplies the bounds and the number of fields,
// and the text replaces the values. Too few numbers or an unreadable one gives false with `bounds`
// left untouched. A property without bounds accepts everything here.
bool text_within_bounds(D_fct* p, const std::string& text, std::string* bounds) {
  Bounded b;
  if (!bounded_of(p, &b)) return true;
  std::istringstream in(text);
  for (double& v : b.value)
    if (!(in >> v)) return false;
  return check_bounds(b, bounds);
}

bool within_bounds(D_fct* p, std::string* bounds) {
  Bounded b;
  return !bounded_of(p, &b) || check_bounds(b, bounds);
}

// Limits each field by itself and returns the text form read_config() takes: a value of 0 with
// bounds 5 and 10 gives `5`. Empty for a property without bounds. std::clamp requires that no
// lower bound exceeds its upper one.
std::string limited_text(D_fct* p) {
  Bounded b;
  if (!bounded_of(p, &b)) return {};
  for (std::size_t k = 0; k < b.value.size(); ++k) b.value[k] = std::clamp(b.value[k], b.lo[k], b.hi[k]);
  return join(b.value, b.is_float);
}

// Values are stored while the entries are walked, so when this throws, properties accepted before
// or after the faulty one already hold their new values.
void apply(const Location& section, EqFct& location, const std::string& path) {
  std::vector<std::string> errors;
  auto err = [&](int line, const std::string& msg) {
    errors.push_back(path + ":" + std::to_string(line) + ": " + msg);
  };
  if (section.fct_code != location.fct_code()) {
    err(section.line, "section [" + section.name + "] has fct_code " + std::to_string(section.fct_code) +
                          ", the location has " + std::to_string(location.fct_code()));
  }
  if (location.name().empty()) {
    location.set_name(section.name);
  } else if (location.name() != section.name) {
    err(section.line, "section [" + section.name + "] applied to location " + location.name());
  }
  // With the wrong function code or name the entries belong to another location, so none of them
  // is tried. Errors found inside the loop do not end it, and one run reports them all.
  if (errors.empty()) {
    for (const Entry& e : section.entries) {
      D_fct* p = location.find_property(e.name);
      if (!p) {
        err(e.line, "property " + e.name + ": location [" + section.name + "] has no such property");
        continue;
      }
      if (!p->writable()) {
        err(e.line, "property " + e.name + ": read-only (the camera sets it), not a setting of the file");
        continue;
      }
      std::string why;
      bool ok = false;
      try {
        ok = p->read_config(e.value, &why);
      } catch (const std::exception& ex) {
        // An exception counts as a refused value of this one property, and the remaining entries
        // are still read.
        printtostderr("read", ex.what(), 2147483648u);
        why = ex.what();
      }
      if (!ok) {
        err(e.line, "property " + e.name + ": " + (why.empty() ? "value not accepted" : why));
        continue;
      }
      // A value outside its bounds is kept with a warning rather than refused, as the bounds known
      // now may not be the camera's yet.
      std::string bounds;
      if (!within_bounds(p, &bounds))
        printtostderr(location.name(), path + ":" + std::to_string(e.line) + ": property " + e.name + " = " +
                                           e.value + " is outside its bounds " + bounds +
                                           "; it is requested again once the camera has set its bounds",
                      level_flag(LogLevel::warning));
    }
    // Properties the section does not set start within their bounds.
    for (D_fct* p : location.properties()) {
      // Properties named in the section are left alone, even outside their bounds, so a configured
      // value is not silently replaced by a limited one.
      if (section.find(p->name()) || within_bounds(p, nullptr)) continue;
      std::string why;
      p->read_config(limited_text(p), &why);
    }
  }
  if (!errors.empty()) {
    std::string msg;
    for (const auto& m : errors) msg += (msg.empty() ? "" : "\n") + m;
    throw ConfigError(msg);
  }
  // Every property finishes conf_process() before the first auto_init(), and neither runs after an
  // error.
  for (D_fct* p : location.properties()) p->conf_process(&location, 0);
  for (D_fct* p : location.properties()) p->auto_init();
  location.meta_values_changed();  // read_config() stores without publishing
}

std::string write_location(EqFct& location) {
  std::ostringstream os;
  location.write(os);
  return os.str();
}

// Server values are written as they stand in the map; the parser keeps the quotes of a text there,
// so it can be read back. Null locations are skipped.
std::string write_file(const std::map<std::string, std::string>& server,
                       const std::vector<EqFct*>& locations) {
  std::ostringstream os;
  os << "[server]\n";
  for (const auto& [k, v] : server) os << k << " = " << v << '\n';
  for (EqFct* l : locations) {
    if (!l) continue;
    os << '\n';
    l->write(os);
  }
  return os.str();
}

}  // namespace varox::config
