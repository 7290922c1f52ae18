// The bytes of HTTP/1.1 as the transport writes them: status lines, reply
// heads, chunk frames, and the decoding of request targets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "transport.h"

namespace camhttp {

const char* status_text(int status);

struct HeadMode {
  bool keep_alive = true;
  bool chunked = false;
};

// Status line and headers of `reply` (Content-Length from `body_size` unless
// chunked), ending with the blank line.
std::string reply_head(const Reply& reply, std::size_t body_size, HeadMode mode);

// One chunk of a chunked body. An empty `data` gives the last chunk.
std::string chunk_frame(std::string_view data);

// Splits a request target into its decoded path and query parameters. False
// when the path does not start with '/' or an escape is malformed or NUL.
bool parse_target(std::string_view target, std::string* path, std::multimap<std::string, std::string>* query);

// Percent-decodes `in`. Nothing when an escape is malformed or decodes to a
// NUL byte (which would end the text early wherever it is used as a C string).
// With `plus_is_space`, '+' decodes to ' ' (query strings).
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space);

// A JSON error reply of the transport's own (caps, limits, malformed requests).
Reply error_reply(int status, std::string_view message);

}  // namespace camhttp
