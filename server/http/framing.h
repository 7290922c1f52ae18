// Request framing the transport refuses before it reads a body: the ways a
// peer and a proxy in front of it could disagree on where a request ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace camhttp {

// The header fields that decide framing, as they came.
struct FramingFields {
  std::vector<std::string_view> host;               // every Host field
  std::vector<std::string_view> transfer_encoding;  // every Transfer-Encoding field
  bool content_length = false;                      // a Content-Length field is present
};

struct FramingRefusal {
  int status = 0;  // 0: the framing is sound
  std::string message;
};

// One Host field at most; no transfer coding but exactly "chunked" (another
// coding is 501, a list or a repeat is 400); never Transfer-Encoding beside
// Content-Length. A refused request is answered and its connection closed.
FramingRefusal check_framing(const FramingFields& f);

}  // namespace camhttp
