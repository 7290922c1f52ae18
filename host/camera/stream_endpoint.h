// The frame stream's endpoint as the stream may bind it: exactly one
// endpoint, tcp:// on loopback unless beyond it is allowed, ipc:// only in
// the stream's socket directory and never over a file that is no socket
// (binding an ipc:// path removes what is there), inproc:// by name.
#pragma once

#include <string>
#include <string_view>

namespace varox::detail {

struct StreamEndpoint {
  enum class Kind { tcp, ipc, inproc };
  Kind kind = Kind::tcp;
  std::string host;  // tcp: an address, "*", or a host or interface name (IPv6 without brackets)
  std::string port;  // tcp: 1 to 65535, or "*" for any free port
  std::string path;  // ipc: an absolute path; inproc: the name
};

// Parses `text` as one endpoint (no lists, no source address, no blanks);
// false with the reason in *error.
bool parse_stream_endpoint(std::string_view text, StreamEndpoint* out, std::string* error);

// Whether a parsed tcp host is this machine's loopback: 127.0.0.0/8, ::1
// (also as a mapped IPv4 address), "localhost" or the interface "lo".
bool stream_host_is_loopback(std::string_view host);

// Whether the stream may bind `text` now: it parses, a tcp host is loopback
// unless `remote`, an ipc path lies in varox::stream_socket_dir() (made when
// missing) and names nothing or a socket. False with the reason.
bool confine_stream_endpoint(std::string_view text, bool remote, std::string* error);

}  // namespace varox::detail
