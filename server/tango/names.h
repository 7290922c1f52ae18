// Tango attribute names of location properties. Tango names take letters,
// digits and underscores and compare without regard to case, so property
// names are mapped: every other character becomes '_' ("X.START" ->
// "X_START"), a name that does not start with a letter gets "P_" in front,
// and a name already taken (by an earlier property, or by one of the
// device's own attributes) gets "_2", "_3", ... appended.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace camtango {

// The plain mapping of one property name (no collision handling).
std::string attribute_name(const std::string& property);

// Names for a whole property set, in its order, avoiding `reserved` (the
// device's own attribute names) and each other without regard to case.
class NameMap {
 public:
  explicit NameMap(std::vector<std::string> reserved);
  // The attribute name of `property`, given on its first request and kept.
  const std::string& attribute_of(const std::string& property);
  // The property behind an attribute name (any case), or "" when none.
  std::string property_of(const std::string& attribute) const;

 private:
  std::set<std::string> taken_;  // lower case
  std::map<std::string, std::string> by_property_;
  std::map<std::string, std::string> by_attribute_;  // lower-case attribute -> property
};

}  // namespace camtango
