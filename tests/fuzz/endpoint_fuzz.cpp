// Stream endpoints and request framing, the texts a peer chooses: the
// endpoint parser never accepts a list, a blank or a host outside loopback
// without STREAM.REMOTE, never an ipc:// path outside the socket directory;
// the framing check accepts a Transfer-Encoding only when it is exactly
// "chunked", once, without Content-Length, and never two Host fields.
// The input: the endpoint on the first line, then header lines "Name: value".
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "framing.h"
#include "fuzz_check.h"
#include "stream_endpoint.h"
#include "varox/camera_server.h"

namespace {

using fuzz::require;
namespace fs = std::filesystem;

// Splits one input into an endpoint and header lines, and holds the answers of the endpoint parser
// and the framing check against rules restated here. The socket directory is set first, then the
// first line is cut off the view for the endpoint check and what remains goes to the framing
// check. The header names and values stay views into the input buffer, so they are valid only
// during the call.
std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // Without the npos case, npos + 1 would wrap to 0 and the last line would come back forever.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

const std::string& socket_dir() {
  // Made and registered once per process, on the first call; later inputs share the path. mkdtemp
  // writes the final name into tmpl, and if it fails the directory is /tmp/sockets.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_endpoint_XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    varox::set_stream_socket_dir(d + "/sockets");
    return d + "/sockets";
  }();
  return dir;
}

void check_endpoint(std::string_view text) {
  const std::string shown(text);
  // The same text is judged with remote access off and on. Allowed when off must imply allowed
  // when on, and that must imply that it parses.
  const bool near = varox::detail::confine_stream_endpoint(text, false, nullptr);
  const bool far = varox::detail::confine_stream_endpoint(text, true, nullptr);
  varox::detail::StreamEndpoint e;
  const bool parsed = varox::detail::parse_stream_endpoint(text, &e, nullptr);
  require(!near || far, "an endpoint allowed on loopback is refused beyond it", shown);
  require(!far || parsed, "an endpoint that does not parse is allowed", shown);
  if (!parsed) return;
  require(text.find_first_of(";, \t") == std::string_view::npos, "a list or a blank parsed as one endpoint", shown);
  if (near && e.kind == varox::detail::StreamEndpoint::Kind::tcp)
    require(varox::detail::stream_host_is_loopback(e.host), "a host beyond loopback allowed without REMOTE", shown);
  if (far && e.kind == varox::detail::StreamEndpoint::Kind::ipc) {
    const fs::path p(e.path);
    // The parent is compared as text, with nothing resolved: for a directory D, D/a passes while
    // D/sub/a and D/../a are findings.
    require(p.parent_path() == fs::path(socket_dir()), "an ipc:// path outside the socket directory allowed", shown);
  }
}

void check_framing(std::string_view rest) {
  camhttp::FramingFields f;
  std::string all;
  while (!rest.empty()) {
    std::string_view line = take_line(rest);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    // Names match by exact case and without trimming, so "host: x" reaches only the message text,
    // not the fields.
    if (name == "Host") f.host.push_back(value);
    if (name == "Transfer-Encoding") f.transfer_encoding.push_back(value);
    if (name == "Content-Length") f.content_length = true;
    all += std::string(line) + "\n";
  }
  const camhttp::FramingRefusal r = camhttp::check_framing(f);
  require(r.status == 0 || r.status == 400 || r.status == 501, "a framing refusal with another status", all);
  require(r.status != 0 || r.message.empty(), "a sound framing with a refusal text", all);
  // Status 0 means accepted. The rules below bind only accepted framings, so a refusal with 400 or
  // 501 ends the check here.
  if (r.status != 0) return;
  require(f.host.size() <= 1, "two Host fields accepted", all);
  if (f.transfer_encoding.empty()) return;
  require(f.transfer_encoding.size() == 1 && !f.content_length, "a repeated or doubled framing accepted", all);
  std::string_view v = f.transfer_encoding[0];
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string lower(v);
  // Lowers ASCII letters only, independent of the locale: " Chunked" is trimmed and becomes
  // "chunked", while "gzip, chunked" stays different and is a finding if accepted.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  require(lower == "chunked", "a transfer coding other than chunked accepted", all);
}

}  // namespace

int fuzz_endpoint_one(const unsigned char* data, std::size_t size) {
  // Called for its side effect: the directory must be registered before the first endpoint is
  // judged.
  socket_dir();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_endpoint(take_line(in));
  check_framing(in);
  return 0;
}
