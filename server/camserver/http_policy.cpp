/*
 * Decides whether a request's Host, Origin and token are acceptable and which file a URL path may
 * reach. HostPolicy collects the accepted names once in its constructor; accepts_host() and
 * accepts_origin() reduce their header to a name and port with split_host_port() and share the
 * check in accepts(). Names are lower-cased on both sides before they are compared. The token
 * functions and the path mapping are free functions without shared state, and they report a
 * refusal by an empty or false result.
 */
#include "http_policy.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace camserver {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool parse_port(std::string_view digits, int* port) {
  // Five digits bound v to 99999 before the range check, so the int cannot overflow. Port 0 is
  // refused, and *port is left alone on failure.
  if (digits.empty() || digits.size() > 5) return false;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

std::string machine_host_name() {
  char buf[256] = {};
  // The zeroed buffer and the size less one keep the name terminated even when it is cut off.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return lower(buf);
}

}  // namespace

// Writes *name and *port only when the whole text is valid, so a caller's values survive a
// failure. A colon without digits after it, as in "cam:", is malformed and does not fall back to
// the default port.
bool split_host_port(std::string_view text, int default_port, std::string* name, int* port) {
  if (text.empty()) return false;
  std::string_view host, rest;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, so host becomes "::1" and rest ":8080".
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
      return false;  // unbracketed IPv6 literal or garbage
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (host.empty()) return false;
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // A colon can get this far only from inside brackets; the other branch has cut the host at its
    // colon.
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '_')) return false;
  }
  int p = default_port;
  if (!rest.empty()) {
    if (!parse_port(rest.substr(1), &p)) return false;
  }
  *name = lower(host);
  *port = p;
  return true;
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool is_loopback_address(const std::string& name) {
  in_addr a4{};
  if (inet_pton(AF_INET, name.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, name.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return name == "localhost";
}

HostPolicy::HostPolicy(std::string bind_address, int port) : bind_(lower(bind_address)), port_(port) {
  wildcard_ = bind_ == "0.0.0.0" || bind_ == "::" || bind_.empty();
  if (!bind_.empty()) names_.push_back(bind_);
  if (wildcard_ || is_loopback_address(bind_)) names_.push_back("localhost");
  if (!is_loopback_address(bind_)) {
    std::string h = machine_host_name();
    if (!h.empty()) names_.push_back(h);
  }
}

bool HostPolicy::accepts(std::string_view name, int port) const {
  // The port must match even for a known name; a header without one was given 80 by the callers,
  // the default of plain HTTP.
  if (port != port_) return false;
  std::string n(name);
  if (std::find(names_.begin(), names_.end(), n) != names_.end()) return true;
  return wildcard_ && is_ip_literal(n);
}

bool HostPolicy::accepts_host(std::string_view host_header) const {
  std::string name;
  int port = 0;
  if (!split_host_port(trim(host_header), 80, &name, &port)) return false;
  return accepts(name, port);
}

bool HostPolicy::accepts_origin(std::string_view origin) const {
  std::string o = trim(origin);
  constexpr std::string_view scheme = "http://";
  if (o.size() <= scheme.size() || lower(o.substr(0, scheme.size())) != scheme) return false;
  std::string_view rest = std::string_view(o).substr(scheme.size());
  // One trailing slash is tolerated; a longer path stays in the text and makes split_host_port()
  // fail.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string name;
  int port = 0;
  if (!split_host_port(rest, 80, &name, &port)) return false;
  return accepts(name, port);
}

bool secret_equals(std::string_view presented, std::string_view expected) {
  // Every byte of the expected secret is visited whatever the input.
  unsigned diff = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A short input is padded with zero bytes to keep the loop's length. The size difference
    // already sits in diff, so the padding cannot make a match.
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned>(p ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected secret matches nothing, not even an empty input.
  return diff == 0 && !expected.empty();
}

std::string read_token_file(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot read token file " + path;
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "token file " + path + " is not a regular file";
    return {};
  }
  // Any permission bit for group or others refuses the file: 0640 fails, 0600 and 0400 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    *error = "token file " + path + " is accessible to other users (chmod 600 it)";
    return {};
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    *error = "cannot read token file " + path;
    return {};
  }
  std::string t = trim(line);
  if (t.empty()) *error = "token file " + path + " is empty";
  return t;
}

std::string bearer_token(std::string_view authorization) {
  std::string a = trim(authorization);
  constexpr std::string_view prefix = "bearer ";
  // The scheme is matched without regard to case, while the token keeps its own. Since trim() has
  // removed the end blank, "Bearer " is down to 6 characters and yields no token.
  if (a.size() <= prefix.size() || lower(a.substr(0, prefix.size())) != prefix) return {};
  return trim(std::string_view(a).substr(prefix.size()));
}

std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view url_path) {
  namespace fs = std::filesystem;
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  if (url_path.find('\0') != std::string_view::npos || url_path.find('\\') != std::string_view::npos)
    return std::nullopt;

  fs::path rel;
  std::size_t pos = 1;
  // Walks the path by segment and skips empty ones, so "/a//b" gives a/b. Because rel never
  // receives an empty or absolute part, the join below cannot replace the root.
  while (pos <= url_path.size()) {
    std::size_t next = url_path.find('/', pos);
    if (next == std::string_view::npos) next = url_path.size();
    std::string_view seg = url_path.substr(pos, next - pos);
    if (!seg.empty()) {
      if (seg.front() == '.') return std::nullopt;  // "..", "." and hidden entries
      rel /= fs::path(std::string(seg));
    }
    pos = next + 1;
  }
  bool want_index = url_path.back() == '/';

  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = canon_root / rel;
  // A directory named without the final slash gets its index.html too.
  if (want_index || fs::is_directory(candidate, ec)) candidate /= "index.html";
  fs::path canon = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // The resolved file must still lie inside the root (no symbolic link out of it).
  auto [root_end, _] = std::mismatch(canon_root.begin(), canon_root.end(), canon.begin(), canon.end());
  if (root_end != canon_root.end()) return std::nullopt;
  if (!fs::is_regular_file(canon, ec)) return std::nullopt;
  return canon;
}

std::string content_type_for(const std::filesystem::path& file) {
  std::string ext = lower(file.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace camserver
