/*
 * Handles the text of HTTP/1.1: it decodes request targets and media types, and builds reply
 * heads, chunk frames and JSON error replies as strings. It touches no socket and keeps no state
 * between calls. Malformed input comes back as false or nullopt, for the caller to refuse, while
 * line breaks in outgoing header text are replaced by spaces.
 */
#include "wire.h"

#include <array>
#include <cctype>
#include <charconv>

namespace camhttp {

namespace {

struct StatusText {
  int status;
  const char* text;
};

// The size is written out, so a new row needs it raised too; a size too large would leave an entry
// with a null text.
constexpr std::array<StatusText, 24> kStatusTexts{{
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower() is undefined for the negative values that bytes above 127 have
  // where char is signed.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header text as it may go on the wire: a CR or LF from a handler would end
// the header early and let the rest pose as headers or a body.
void append_field_text(std::string& out, std::string_view text) {
  // Each CR or LF becomes one space, so the length is unchanged.
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

const char* status_text(int status) {
  for (const auto& s : kStatusTexts)
    if (s.status == status) return s.text;
  // Unlisted codes borrow a phrase from their class: 206 gives "OK", 418 "Bad Request", 502
  // "Internal Server Error".
  return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
}

std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" is refused (0 + 2 >= 2), while "%41" passes and gives 4
      // * 16 + 1 = 65, "A".
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // Tested after decoding, so "%00" is refused just like a raw zero byte.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool media_type_is(std::string_view content_type, std::string_view media_type) {
  const auto semi = content_type.find(';');
  // Without a semicolon the whole value is taken. "Image/PNG; q=1" names image/png, "image/pngx"
  // does not.
  return iequals(trim(content_type.substr(0, semi)), media_type);
}

// On false, the outputs may already hold part of the result; use them only after true.
bool parse_target(std::string_view target, std::string* path, std::multimap<std::string, std::string>* query) {
  const auto q = target.find('?');
  // Split before decoding, so an encoded "%3F" stays part of the path.
  std::string_view raw_path = target.substr(0, q);
  if (raw_path.empty() || raw_path.front() != '/') return false;
  // In a path "+" is a literal plus; only in the query does it mean a space.
  auto decoded = percent_decode(raw_path, false);
  if (!decoded) return false;
  *path = std::move(*decoded);
  query->clear();
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Skips the gaps in "a=1&&b=2".
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives "b=c", and "flag" alone gives an empty value. As
    // decoding comes later, "a=b%26c" yields "b&c".
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!name || !value) return false;
    query->emplace(std::move(*name), std::move(*value));
  }
  return true;
}

std::string reply_head(const Reply& reply, std::size_t body_size, HeadMode mode) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += status_text(reply.status);
  out += "\r\n";
  if (!reply.content_type.empty()) {
    out += "Content-Type: ";
    append_field_text(out, reply.content_type);
    out += "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    append_field_text(out, name);
    out += ": ";
    append_field_text(out, value);
    out += "\r\n";
  }
  // A chunked body marks its own end. Otherwise the length is sent even when it is 0, so that a
  // keep-alive client knows where the reply ends; 1xx, 204 and 304 have no body to measure.
  if (mode.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (reply.status >= 200 && reply.status != 204 && reply.status != 304) {
    out += "Content-Length: ";
    out += std::to_string(body_size);
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default, so only closing has to be announced.
  if (!mode.keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Empty data gives "0\r\n\r\n", the chunk that ends a body, so an empty part must not be framed in
// the middle of a stream.
std::string chunk_frame(std::string_view data) {
  // Sixteen hex digits hold any 64-bit size, so the conversion cannot run out of room; 255 bytes
  // give "ff".
  std::array<char, 16> hex{};
  auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), data.size(), 16);
  (void)ec;
  std::string out;
  // The 4 covers the two CRLF pairs.
  out.reserve(static_cast<std::size_t>(end - hex.data()) + data.size() + 4);
  out.append(hex.data(), end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
  return out;
}

std::string error_body(std::string_view message) {
  // The message is the transport's own text: plain ASCII, nothing to escape.
  std::string out = "{\"error\":\"";
  out.append(message);
  out += "\"}";
  return out;
}

Reply error_reply(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = error_body(message);
  // Keeps caches from storing a passing failure and serving it again later.
  r.set_header("Cache-Control", "no-store");
  return r;
}

}  // namespace camhttp
