/*
 * Implements the case-insensitive order of header names and the lookups of Request and Reply,
 * which share one helper that turns a missing key into an empty string.
 */
#include "message.h"

#include <algorithm>
#include <cctype>

namespace camhttp {

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

namespace {
template <class Map>
std::string first_value(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}
}  // namespace

std::string Request::header(const std::string& name) const { return first_value(headers, name); }
std::string Request::query_value(const std::string& name) const { return first_value(query, name); }

void Reply::set_header(const std::string& name, const std::string& value) {
  // Erases every entry whose name matches in any case: setting "etag" replaces "ETag" instead of
  // adding a second header.
  headers.erase(name);
  headers.emplace(name, value);
}

std::string Reply::header(const std::string& name) const { return first_value(headers, name); }

}  // namespace camhttp
