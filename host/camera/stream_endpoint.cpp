/*
 * Parses a stream endpoint and decides whether it may be bound. confine_stream_endpoint() first
 * has the text split into scheme and parts, then judges by scheme: a tcp host against loopback, an
 * ipc path against the socket directory and whatever already lies there, an inproc name no
 * further. Refusals run through fail(), which stores the reason and returns false. The socket
 * directory setting is the state shared between calls, kept under a mutex.
 */
#include "stream_endpoint.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "varox/camera_server.h"

namespace varox::detail {

std::mutex g_dir_mx;
std::string g_socket_dir;  // "" = in the data directory

namespace {

namespace fs = std::filesystem;

bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_ipv4(const std::string& s, in_addr* a = nullptr) {
  // inet_pton needs a place to write even when only the check is wanted.
  in_addr tmp{};
  return inet_pton(AF_INET, s.c_str(), a ? a : &tmp) == 1;
}

bool is_ipv6(const std::string& s, in6_addr* a = nullptr) {
  in6_addr tmp{};
  return inet_pton(AF_INET6, s.c_str(), a ? a : &tmp) == 1;
}

// "HOST:PORT" of a tcp endpoint.
bool parse_tcp(std::string_view rest, StreamEndpoint* out, std::string* error) {
  const char* shape = "the endpoint is not tcp://HOST:PORT (one address, a port from 1 to 65535 or *)";
  std::string_view host, port;
  // For [::1]:5555 the bracket closes at index 4, the host is ::1 and the port starts at index 6.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return fail(error, shape);
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (!is_ipv6(std::string(host))) return fail(error, "the address in brackets is not an IPv6 address");
  } else {
    const auto colon = rest.find(':');
    // A second colon is refused, so an IPv6 address has to stand in brackets.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
      return fail(error, shape);
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host != "*")
      for (char c : host)
        if (!name_char(c)) return fail(error, shape);
  }
  if (host.empty() || host.size() > 253) return fail(error, shape);
  // The length test comes before std::stoi and keeps the number within an int; 65535 passes, 0 and
  // 65536 do not.
  if (port != "*" && !(all_digits(port) && port.size() <= 5 && std::stoi(std::string(port)) >= 1 &&
                       std::stoi(std::string(port)) <= 65535))
    return fail(error, shape);
  out->kind = StreamEndpoint::Kind::tcp;
  out->host = std::string(host);
  out->port = std::string(port);
  return true;
}

bool parse_ipc(std::string_view path, StreamEndpoint* out, std::string* error) {
  if (path.empty()) return fail(error, "the endpoint has no name");
  if (path.front() != '/') return fail(error, "an ipc:// endpoint needs an absolute path (ipc:///dir/name)");
  if (path.find_first_of("*\\") != std::string_view::npos) return fail(error, "an ipc:// path has no * or \\");
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail(error, "an ipc:// path has no control characters");
  // The >= keeps one byte for the terminating null: where sun_path has 108 bytes, as on Linux, 107
  // is the longest path.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(error,
                "the ipc:// path is longer than " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
  out->kind = StreamEndpoint::Kind::ipc;
  out->path = std::string(path);
  return true;
}

// Whether `path` names a place inside `dir` (both absolute, symbolic links
// of the existing part resolved).
bool inside(const fs::path& path, const fs::path& dir, std::error_code& ec) {
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return false;
  // The name need not exist yet, hence weakly_canonical. The parent must equal the directory
  // itself, so DIR/name passes and DIR/sub/name does not.
  const fs::path real_parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  return real_parent == real_dir;
}

bool confine_ipc(const std::string& path, std::string* error) {
  const fs::path dir = varox::stream_socket_dir();
  std::error_code ec;
  // Made first because canonical() in inside() fails on a directory that does not exist.
  if (fs::create_directories(dir, ec); ec)
    return fail(error, "cannot make the stream's socket directory " + dir.string() + ": " + ec.message());
  // The normal form differs when the path holds . or .. parts, so these are refused before any
  // link is resolved.
  if (fs::path(path).lexically_normal() != fs::path(path) || !inside(path, dir, ec))
    return fail(error, "an ipc:// endpoint must be a name in the stream's socket directory " + dir.string() +
                           " (ipc://" + (dir / "NAME").string() + ")");
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
  // socket. A path with nothing there passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
    return fail(error, path + " exists and is no socket; it is not replaced");
  return true;
}

}  // namespace

bool parse_stream_endpoint(std::string_view text, StreamEndpoint* out, std::string* error) {
  // Filled apart from *out, which changes only on success.
  StreamEndpoint e;
  for (char c : text)
    if (c == ';' || c == ',' || c == ' ' || c == '\t')
      return fail(error, "the endpoint is one endpoint (no list, no source address, no blanks)");
  bool ok = false;
  if (text.starts_with("tcp://")) {
    ok = parse_tcp(text.substr(6), &e, error);
  } else if (text.starts_with("ipc://")) {
    ok = parse_ipc(text.substr(6), &e, error);
  } else if (text.starts_with("inproc://")) {
    e.kind = StreamEndpoint::Kind::inproc;
    e.path = std::string(text.substr(9));
    ok = !e.path.empty() || fail(error, "the endpoint has no name");
  } else {
    return fail(error, "the endpoint is not tcp://HOST:PORT, ipc://PATH or inproc://NAME");
  }
  if (ok && out) *out = std::move(e);
  return ok;
}

bool stream_host_is_loopback(std::string_view host) {
  const std::string h(host);
  // Names are compared, not resolved: any other host or interface name, and "*", counts as beyond
  // loopback.
  if (h == "localhost" || h == "lo") return true;
  in_addr a4{};
  if (is_ipv4(h, &a4)) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (!is_ipv6(h, &a6)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

bool confine_stream_endpoint(std::string_view text, bool remote, std::string* error) {
  StreamEndpoint e;
  if (!parse_stream_endpoint(text, &e, error)) return false;
  switch (e.kind) {
    case StreamEndpoint::Kind::tcp:
      if (!remote && !stream_host_is_loopback(e.host))
        return fail(error, "binding beyond loopback needs STREAM.REMOTE 1");
      return true;
    case StreamEndpoint::Kind::ipc:
      return confine_ipc(e.path, error);
    case StreamEndpoint::Kind::inproc:
      return true;
  }
  return false;
}

}  // namespace varox::detail

namespace varox {

void set_stream_socket_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(detail::g_dir_mx);
  detail::g_socket_dir = dir;
}

std::string stream_socket_dir() {
  {
    std::lock_guard<std::mutex> lk(detail::g_dir_mx);
    // The copy is made while the lock is held. An empty setting falls through to the data
    // directory, which is asked for after the lock is released.
    if (!detail::g_socket_dir.empty()) return detail::g_socket_dir;
  }
  return (std::filesystem::path(Server::instance().data_dir()) / "sockets").string();
}

}  // namespace varox
