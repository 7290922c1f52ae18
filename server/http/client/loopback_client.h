// A small blocking HTTP/1.1 client over one keep-alive connection, for the
// transport's tests, load tests and benchmarks on loopback: raw bytes in and
// out (pipelining, slow senders), replies with Content-Length or chunked.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camhttp {

struct ClientReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& o) noexcept;
  LoopbackClient& operator=(LoopbackClient&& o) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Connects to host:port (numeric address), from `source` when not empty
  // (another loopback address, 127.0.0.2 for example). False on failure.
  bool connect(const std::string& host, int port, const std::string& source = {});
  bool connected() const { return fd_ >= 0; }
  void close();
  int fd() const { return fd_; }

  // Sends all bytes. False when the connection failed.
  bool send_raw(std::string_view bytes);
  // Reads one reply within `timeout`. Nothing on time-out, close or garbage.
  // A reply to HEAD has no body whatever its Content-Length says.
  std::optional<ClientReply> read_reply(std::chrono::milliseconds timeout, bool to_head = false);
  // True when the server closed the connection within `timeout` (reads and
  // drops whatever arrives before).
  bool closed_by_peer(std::chrono::milliseconds timeout);

  // One request (Host header added) and its reply.
  std::optional<ClientReply> request(const std::string& method, const std::string& target,
                                     const std::string& body = {}, const std::string& content_type = {},
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // The text of such a request.
  std::string request_text(const std::string& method, const std::string& target, const std::string& body = {},
                           const std::string& content_type = {},
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string host_header_;
  std::string buf_;
};

}  // namespace camhttp
