/*
 * Checks file-name templates and expands them for a frame. Both steps look fields up in one table,
 * which pairs each name with a function that makes its text from the frame's metadata. The check
 * walks the template one path component at a time and stops at the first fault, while the
 * expansion reports none, so a template has to pass the check first. The file number is not known
 * here and its field comes out as it went in.
 */
#include "name_template.h"

#include <cinttypes>
#include <cstdio>
#include <functional>

#include "services.h"
#include "varox/camera_server.h"

namespace varox::detail {

namespace {

// The width is a minimum, filled with zeros: 7 with width 4 gives "0007", and 12345 is not cut.
std::string digits(std::uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*" PRIu64, width, v);
  return buf;
}

struct Field {
  std::string_view name;
  std::function<std::string(const FrameMeta&)> text;
};

// A field added here is accepted and expanded at once, but the list of known names in
// check_name_template()'s message is separate and has to be extended with it.
const Field kFields[] = {
    {"location", [](const FrameMeta& m) { return safe_file_part(m.location); }},
    {"run", [](const FrameMeta& m) { return digits(m.run, 4); }},
    {"frame", [](const FrameMeta& m) { return digits(m.frame, 8); }},
    {"index", [](const FrameMeta& m) { return digits(m.index, 8); }},
    {"event", [](const FrameMeta& m) { return digits(m.event, 1); }},
    {"utc", [](const FrameMeta& m) { return file_time(m.readout_utc_us); }},
    {"start", [](const FrameMeta& m) { return file_time(m.start_utc_us); }},
    // The file's number in its run: known to the writer only, which fills it in.
    {"file", [](const FrameMeta&) { return std::string("{file}"); }},
};

const Field* field(std::string_view name) {
  for (const Field& f : kFields)
    if (f.name == name) return &f;
  return nullptr;
}

bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

}  // namespace

bool check_name_template(std::string_view t, std::string* error) {
  if (t.empty()) return fail(error, "the file-name template is empty");
  if (t.front() == '/') return fail(error, "the file-name template must be a relative path");
  std::string component;
  // Runs at each '/' and once after the loop, so "a//b" and "a/" both fail on an empty component.
  auto end_component = [&]() {
    if (component.empty()) return fail(error, "the file-name template has an empty path component");
    if (component == "." || component == "..") return fail(error, "the file-name template may not contain \"" + component + "\"");
    component.clear();
    return true;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\')
      return fail(error, "the file-name template contains a control character or backslash");
    if (c == '{') {
      std::size_t e = t.find('}', i);
      if (e == std::string_view::npos) return fail(error, "the file-name template has an unclosed \"{\"");
      std::string_view name = t.substr(i + 1, e - i - 1);
      if (!field(name))
        return fail(error, "unknown field {" + std::string(name) +
                               "} in the file-name template (known: location run frame index event utc start file)");
      // A field stands in the component as "{f}", so "{run}" alone is not empty and ".{run}" is
      // not taken for ".".
      component += "{f}";
      // Leaves i on the closing brace, which the loop's increment then steps over; otherwise it
      // would be reported as unmatched.
      i = e;
    } else if (c == '}') {
      return fail(error, "the file-name template has a \"}\" without \"{\"");
    } else if (c == '/') {
      if (!end_component()) return false;
    } else {
      component += c;
    }
  }
  if (!end_component()) return false;
  return true;
}

// For run 7 and frame 12, "run{run}/{frame}" gives "run0007/00000012". In an unchecked template an
// unknown field vanishes and an unclosed brace ends the result there.
std::string expand_name_template(std::string_view t, const FrameMeta& m) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{') {
      out += t[i];
      continue;
    }
    std::size_t e = t.find('}', i);
    if (e == std::string_view::npos) break;
    if (const Field* f = field(t.substr(i + 1, e - i - 1))) out += f->text(m);
    i = e;
  }
  return out;
}

}  // namespace varox::detail
