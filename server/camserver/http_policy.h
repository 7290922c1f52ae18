// Request admission of the camera server's HTTP side: which Host and Origin
// headers are accepted, the optional write token, and the mapping of URL paths
// to files of the web page directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camserver {

// Host names a request may carry in its Host header. A browser that was led to
// this server through a foreign DNS name (DNS rebinding) sends that foreign
// name, so only names that stand for this server are accepted: the bound
// address itself, "localhost" when the server is bound to loopback, this
// machine's host name, and any address literal when bound to every interface.
class HostPolicy {
 public:
  HostPolicy(std::string bind_address, int port);

  // The Host header value ("name", "name:port", "[v6]:port").
  bool accepts_host(std::string_view host_header) const;
  // The Origin header value ("http://name:port"); "null" and other schemes are refused.
  bool accepts_origin(std::string_view origin) const;

  int port() const { return port_; }

 private:
  bool accepts(std::string_view name, int port) const;

  std::string bind_;
  int port_;
  bool wildcard_ = false;  // bound to every interface
  std::vector<std::string> names_;
};

// Splits "name[:port]" or "[v6][:port]" into a lower-case name (brackets
// removed) and a port (`default_port` when absent). False on malformed text.
bool split_host_port(std::string_view text, int default_port, std::string* name, int* port);

bool is_ip_literal(const std::string& name);
bool is_loopback_address(const std::string& name);

// Compares a presented secret with the expected one in time independent of
// where they differ.
bool secret_equals(std::string_view presented, std::string_view expected);

// Reads a token file: the first line, surrounding blanks removed. Empty
// result with a message in `error` when the file cannot be read or is empty.
// A file that others than its owner may read is refused as well.
std::string read_token_file(const std::string& path, std::string* error);

// Token from an "Authorization: Bearer <token>" header value; empty when the
// header has another form.
std::string bearer_token(std::string_view authorization);

// The file under `root` that a request path names, or nothing when the path
// leaves the root (.., symbolic links pointing outside), names a hidden
// entry, or does not name a regular file. "/" and directory paths ending in
// "/" name the index.html inside. `url_path` is already percent-decoded.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view url_path);

// Content type by file extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace camserver
