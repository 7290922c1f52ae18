/*
 * Decides from the framing fields whether a request may go on. The checks run in a fixed order and
 * the first failure sets the status; status 0 lets the request pass, also when Host is absent.
 */
#include "framing.h"

#include <cctype>

namespace camhttp {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding field, in order.
std::vector<std::string_view> codings(const std::vector<std::string_view>& fields) {
  std::vector<std::string_view> out;
  for (std::string_view f : fields) {
    // Empty elements are kept: "chunked," yields "chunked" and "", and the empty one is later
    // refused with 501. After a trailing comma `from` equals the size, which substr still accepts.
    for (std::size_t from = 0;;) {
      const std::size_t comma = f.find(',', from);
      out.push_back(trim(f.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from)));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  return out;
}

bool is_chunked(std::string_view coding) {
  constexpr std::string_view kChunked = "chunked";
  if (coding.size() != kChunked.size()) return false;
  // tolower is undefined for negative values, hence the cast.
  for (std::size_t i = 0; i < coding.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(coding[i])) != kChunked[i]) return false;
  return true;
}

}  // namespace

FramingRefusal check_framing(const FramingFields& f) {
  if (f.host.size() > 1) return {400, "more than one Host header"};
  if (f.transfer_encoding.empty()) return {};
  if (f.content_length) return {400, "Transfer-Encoding and Content-Length together"};
  const std::vector<std::string_view> list = codings(f.transfer_encoding);
  // Runs before the count, so "gzip, chunked" gets 501 while "chunked, chunked" gets 400.
  for (std::string_view c : list)
    if (!is_chunked(c)) return {501, "transfer coding not supported (only chunked is)"};
  if (list.size() != 1) return {400, "Transfer-Encoding must be chunked, once"};
  return {};
}

}  // namespace camhttp
