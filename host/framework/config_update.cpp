// Writing values back into a configuration text its owner wrote: only the
// values that differ are replaced, in place; everything else stays byte for byte.

#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>

#include "internal.h"
#include "varox/config.h"

namespace varox::config {

namespace {

// Splits a value text into its tokens: blank-separated words, a quoted text
// being one token (quotes kept).
std::vector<std::string> tokens(std::string_view v) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i >= v.size()) break;
    std::size_t j = i;
    if (v[i] == '"') {
      for (++j; j < v.size() && v[j] != '"'; ++j)
        if (v[j] == '\\') ++j;
      j = std::min(j + 1, v.size());
    } else {
      while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
    }
    out.emplace_back(v.substr(i, j - i));
    i = j;
  }
  return out;
}

bool whole_integer(const std::string& t, long long* v) {
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
  return ec == std::errc() && p == t.data() + t.size();
}

bool whole_float(const std::string& t, float* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  *v = std::strtof(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

bool same_token(const std::string& a, const std::string& b) {
  if (a == b) return true;
  long long ia = 0, ib = 0;
  if (whole_integer(a, &ia) && whole_integer(b, &ib)) return ia == ib;
  float fa = 0, fb = 0;
  if (whole_float(a, &fa) && whole_float(b, &fb)) return fa == fb;
  std::string ua, ub, err;
  if (detail::unquote(a, &ua, &err) && detail::unquote(b, &ub, &err)) return ua == ub;
  return false;
}

// The new value in the owner's number style: a number the owner wrote with a
// decimal point keeps one ("2.0" stays a decimal when it becomes 3).
std::string in_owner_style(const std::string& old_value, const std::string& value) {
  long long i = 0;
  float f = 0;
  if (whole_float(old_value, &f) && !whole_integer(old_value, &i) && old_value.find_first_of("eE") == std::string::npos &&
      whole_integer(value, &i))
    return value + ".0";
  return value;
}

// One line of the text, split around its value: "<head>= <value><tail>".
struct Line {
  std::string head;   // up to and including '=' and the blanks after it
  std::string value;  // the value text (without its trailing blanks)
  std::string tail;   // blanks and comment after the value
  std::string name;
};

// A `NAME = value` line; false for anything else (blank, comment, section).
bool split_setting(const std::string& raw, Line* out) {
  std::size_t eq = raw.find('=');
  if (eq == std::string::npos) return false;
  std::string_view name = detail::trim(std::string_view(raw).substr(0, eq));
  if (name.empty() || name.front() == '#' || name.front() == '[') return false;
  std::size_t v = raw.find_first_not_of(" \t", eq + 1);
  if (v == std::string::npos) return false;
  // The value ends at a '#' outside quotes; trailing blanks go to the tail.
  std::size_t end = raw.size();
  bool quoted = false;
  for (std::size_t i = v; i < raw.size(); ++i) {
    if (quoted) {
      if (raw[i] == '\\') ++i;
      else if (raw[i] == '"') quoted = false;
    } else if (raw[i] == '"') {
      quoted = true;
    } else if (raw[i] == '#') {
      end = i;
      break;
    }
  }
  std::size_t vend = end;
  while (vend > v && (raw[vend - 1] == ' ' || raw[vend - 1] == '\t' || raw[vend - 1] == '\r')) --vend;
  out->name = std::string(name);
  out->head = raw.substr(0, v);
  out->value = raw.substr(v, vend - v);
  out->tail = raw.substr(vend);
  return true;
}

std::string section_name(const std::string& raw) {
  std::string_view t = detail::trim(raw);
  if (t.size() < 2 || t.front() != '[') return {};
  std::size_t close = t.find(']');
  if (close == std::string_view::npos) return {};
  return std::string(detail::trim(t.substr(1, close - 1)));
}

}  // namespace

bool same_value(const std::string& a, const std::string& b) {
  std::vector<std::string> ta = tokens(a), tb = tokens(b);
  if (ta.size() != tb.size()) return false;
  for (std::size_t i = 0; i < ta.size(); ++i)
    if (!same_token(ta[i], tb[i])) return false;
  return true;
}

std::string plain_decimal(float v) {
  char buf[128];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, p);
}

std::string update_values(const std::string& given, const SectionValues& values, const SectionValues& additions) {
  // A byte-order mark stays where the owner put it, outside the lines.
  const std::string_view text = without_bom(given);
  std::istringstream in{std::string(text)};
  std::string raw, out(given.substr(0, given.size() - text.size()));
  std::string section;
  std::set<std::string> seen;       // names met in the current section
  std::size_t insert_at = std::string::npos;  // end of the current section's last setting
  auto close_section = [&]() {
    auto add = additions.find(section);
    if (add == additions.end() || insert_at == std::string::npos) return;
    std::string lines;
    for (const auto& [name, value] : add->second)
      if (!seen.count(name)) lines += name + " = " + value + "\n";
    out.insert(insert_at, lines);
  };
  const bool terminated = text.empty() || text.back() == '\n';
  while (std::getline(in, raw)) {
    std::string name = section_name(raw);
    Line l;
    if (!name.empty()) {
      close_section();
      section = name;
      seen.clear();
      out += raw + "\n";
      insert_at = out.size();
      continue;
    }
    if (!section.empty() && split_setting(raw, &l)) {
      seen.insert(l.name);
      auto sec = values.find(section);
      if (sec != values.end()) {
        auto v = sec->second.find(l.name);
        if (v != sec->second.end() && !same_value(l.value, v->second))
          raw = l.head + in_owner_style(l.value, v->second) + l.tail;
      }
      out += raw + "\n";
      insert_at = out.size();
      continue;
    }
    out += raw + "\n";
  }
  close_section();
  if (!terminated && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace varox::config
