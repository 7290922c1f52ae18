/*
 * Builds a Markdown table of a location's properties for describe_location. Each property is first
 * turned into JSON by property_to_json. Its kind and bounds are read from there, while the name,
 * unit, group and description come from the property itself. The small helpers each make the text
 * of one column, and text from the property goes through cell() so that it cannot break a row.
 */
#include "describe.h"

#include <ostream>
#include <string>

#include "property_json.h"
#include "varox/eq_fct.h"
#include "varox/properties.h"

namespace camserver {

namespace {

// Table cells: no line breaks, '|' escaped.
std::string cell(const std::string& s) {
  std::string r;
  // A line break at the end becomes a space and is then trimmed, so "a|b" plus a newline gives
  // "a\|b".
  for (char c : s) {
    if (c == '|')
      r += "\\|";
    else if (c == '\n' || c == '\r')
      r += ' ';
    else
      r += c;
  }
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

// Arrays of equal length are paired by element: min [0,1] with max [5,9] gives "0 … 5, 1 … 9".
// With either bound absent the cell stays empty.
std::string bounds(const nlohmann::json& p) {
  if (!p.contains("min") || !p.contains("max")) return "";
  const auto& lo = p["min"];
  const auto& hi = p["max"];
  if (lo.is_array() && hi.is_array() && lo.size() == hi.size()) {
    std::string r;
    for (std::size_t i = 0; i < lo.size(); ++i) {
      if (!r.empty()) r += ", ";
      r += lo[i].dump() + " … " + hi[i].dump();
    }
    return r;
  }
  return lo.dump() + " … " + hi.dump();
}

// Returns null for a kind not listed here; the caller then prints the raw kind name.
const char* kind_text(const std::string& kind) {
  if (kind == "int") return "integer";
  if (kind == "float") return "number";
  if (kind == "string") return "text";
  if (kind == "iiii") return "4 integers";
  if (kind == "cam_param_int") return "integer (camera parameter)";
  if (kind == "cam_param_float") return "number (camera parameter)";
  if (kind == "cam_param_iiii") return "4 integers (camera parameter)";
  if (kind == "int_const") return "integer (read-only)";
  if (kind == "float_const") return "number (read-only)";
  if (kind == "str_const") return "text (read-only)";
  if (kind == "spectrum") return "histogram (read-only)";
  if (kind == "numbers_const") return "numbers (read-only)";
  if (kind == "sts") return "status word (read-only)";
  return nullptr;
}

// The value a location starts with: a camera parameter asks for it limited
// to its bounds (an integer of 0 with bounds 1 … 64 starts at 1).
std::string default_text(D_fct& p, const nlohmann::json& j) {
  const auto& v = j["value"];
  if (j.contains("min") && j.contains("max") && v.is_number() && j["min"].is_number() && j["max"].is_number()) {
    nlohmann::json limited = v;
    if (v < j["min"]) limited = j["min"];
    if (v > j["max"]) limited = j["max"];
    return limited.dump();
  }
  std::string def = p.value_text();
  // An empty text arrives as two quote characters; it is turned into nothing so that the cell
  // stays blank.
  return def == "\"\"" ? "" : def;
}

}  // namespace

void describe_location(EqFct& location, int fct_code, std::ostream& out) {
  out << "| Property | Kind | Bounds | Unit | Group | Writable | Default | Description |\n";
  out << "|---|---|---|---|---|---|---|---|\n";
  (void)fct_code;
  location.with_properties([&](const std::vector<D_fct*>& all) {
    for (D_fct* p : all) {
      nlohmann::json j = property_to_json(*p);
      std::string kind = j["kind"].get<std::string>();
      const char* kt = kind_text(kind);
      std::string def;
      if (kind != "spectrum" && kind != "sts" && p->writable()) def = default_text(*p, j);
      // The temporary string behind c_str() lives until the end of this whole output statement, so
      // the pointer stays valid while it is printed.
      out << "| `" << cell(p->name()) << "` | " << (kt ? kt : cell(kind).c_str()) << " | " << cell(bounds(j)) << " | "
          << cell(p->info().unit) << " | " << cell(p->info().group) << " | " << (p->writable() ? "yes" : "no") << " | "
          << (def.empty() ? "" : "`" + cell(def) + "`") << " | " << cell(p->description()) << " |\n";
    }
  });
}

}  // namespace camserver
