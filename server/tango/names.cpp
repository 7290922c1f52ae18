/*
 * Maps property names to Tango attribute names and back, keeping both directions in step.
 * Comparisons go through lower-case keys while the name handed out keeps its case, and an assigned
 * name stays fixed, so the order of first requests decides who gets a suffix.
 */
#include "names.h"

#include <cctype>

namespace camtango {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string attribute_name(const std::string& property) {
  std::string out;
  out.reserve(property.size() + 2);
  for (char c : property) out.push_back(is_word_char(c) ? c : '_');
  // An empty property name ends up as "P_".
  if (out.empty() || !std::isalpha(static_cast<unsigned char>(out[0]))) out = "P_" + out;
  return out;
}

NameMap::NameMap(std::vector<std::string> reserved) {
  for (auto& r : reserved) taken_.insert(lower(r));
}

const std::string& NameMap::attribute_of(const std::string& property) {
  auto it = by_property_.find(property);
  if (it != by_property_.end()) return it->second;
  const std::string base = attribute_name(property);
  std::string name = base;
  // After "A.B" took "A_B", "a_b" finds its lower-case form taken and becomes "a_b_2".
  for (int n = 2; taken_.count(lower(name)); ++n) name = base + "_" + std::to_string(n);
  taken_.insert(lower(name));
  by_attribute_[lower(name)] = property;
  return by_property_.emplace(property, name).first->second;
}

std::string NameMap::property_of(const std::string& attribute) const {
  auto it = by_attribute_.find(lower(attribute));
  return it == by_attribute_.end() ? std::string() : it->second;
}

}  // namespace camtango
