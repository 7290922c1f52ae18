/*
 * Speaks blocking HTTP/1.1 over one IPv4 socket. request() composes the text, sends it with
 * send_raw() and takes the answer from read_reply(), which has fill() append received bytes to
 * buf_ until a whole reply is there. Bytes beyond that reply stay in buf_ for the next call, so
 * pipelined replies come out one by one in the order they arrived. There is no lock: one thread
 * uses a client at a time.
 */
#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace camhttp {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  // The cast matters because tolower() is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, since poll() takes a negative time-out as "wait forever".
  return left < 0 ? 0 : static_cast<int>(left);
}

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n..." up to the blank line.
bool parse_head(std::string_view head, ClientReply* out) {
  // 12 characters are the least that hold a status, as in "HTTP/1.1 200"; the code is then read at
  // offset 9.
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return false;
  out->status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", pos + 2);
    // The caller cuts the head before its blank line, so the last field has no line end: end is
    // npos, substr() clamps the length, and the loop stops after this field.
    std::string_view line = head.substr(pos + 2, end - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // A repeated field overwrites the earlier one, so the last value is kept.
      out->headers[lower(std::string(line.substr(0, colon)))] = std::string(v);
    }
    pos = end;
  }
  return out->status > 0;
}

}  // namespace

std::string ClientReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string{} : it->second;
}

LoopbackClient::~LoopbackClient() { close(); }

LoopbackClient::LoopbackClient(LoopbackClient&& o) noexcept
    : fd_(o.fd_), host_header_(std::move(o.host_header_)), buf_(std::move(o.buf_)) {
  // Both objects would otherwise close the same descriptor, which may by then belong to another
  // connection.
  o.fd_ = -1;
}

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    host_header_ = std::move(o.host_header_);
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool LoopbackClient::connect(const std::string& host, int port, const std::string& source) {
  // Also empties buf_, so leftovers of an earlier connection are not taken for a reply on the new
  // one.
  close();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton() only reads numeric addresses; a name such as "localhost" fails here.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (!source.empty()) {
    // The port stays 0, which lets the system choose a free one.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close();
      return false;
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  host_header_ = host + ":" + std::to_string(port);
  return true;
}

bool LoopbackClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Does one wait and one read, so callers loop until buf_ holds what they need. False covers
// time-out, close and error alike.
bool LoopbackClient::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, remaining_ms(deadline));
  if (r <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<ClientReply> LoopbackClient::read_reply(std::chrono::milliseconds timeout, bool to_head) {
  // One deadline spans head and body, so a server that trickles bytes cannot stretch the call.
  const auto deadline = Clock::now() + timeout;
  std::size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  ClientReply r;
  if (!parse_head(std::string_view(buf_).substr(0, head_end), &r)) return std::nullopt;
  std::size_t pos = head_end + 4;
  // The framing is chosen in order: HEAD, chunked, then Content-Length. Statuses below 200, 204
  // and 304 have no body, so a 100 Continue is returned as a reply of its own and the next call
  // reads the final one.
  if (to_head) {
    // no body, whatever the head announces
  } else if (lower(r.header("transfer-encoding")) == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n", pos)) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      // The size is hexadecimal, and strtoul() stops at a ";" that starts an extension: "1a;x"
      // gives 26.
      const std::size_t size = std::strtoul(buf_.substr(pos, eol - pos).c_str(), nullptr, 16);
      // Waits for the data and the line end after it. For "5\r\nhello\r\n" at pos 0, eol is 1, the
      // body starts at 3 and the next chunk at 10.
      while (buf_.size() < eol + 2 + size + 2)
        if (!fill(deadline)) return std::nullopt;
      r.body.append(buf_, eol + 2, size);
      pos = eol + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
    const std::string cl = r.header("content-length");
    if (cl.empty()) {
      // Without a length the body is whatever arrives until fill() fails, and it takes the whole
      // buffer.
      while (fill(deadline)) {
      }
      r.body = buf_.substr(pos);
      pos = buf_.size();
    } else {
      const std::size_t len = std::strtoull(cl.c_str(), nullptr, 10);
      while (buf_.size() < pos + len)
        if (!fill(deadline)) return std::nullopt;
      r.body = buf_.substr(pos, len);
      pos += len;
    }
  }
  // Reached only with a whole reply; after an early return buf_ is untouched, so a later call
  // starts again at the same head.
  buf_.erase(0, pos);
  return r;
}

bool LoopbackClient::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    // fd_ itself stays open until close().
    if (n <= 0) return true;
  }
  return false;
}

std::string LoopbackClient::request_text(const std::string& method, const std::string& target, const std::string& body,
                                         const std::string& content_type,
                                         const std::vector<std::pair<std::string, std::string>>& headers) const {
  std::string t = method + " " + target + " HTTP/1.1\r\nHost: " + host_header_ + "\r\n";
  for (const auto& [n, v] : headers) t += n + ": " + v + "\r\n";
  if (!content_type.empty()) t += "Content-Type: " + content_type + "\r\n";
  // An empty PUT or POST still announces length 0, which tells the server that no body follows.
  if (!body.empty() || method == "PUT" || method == "POST") t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  t += "\r\n";
  t += body;
  return t;
}

std::optional<ClientReply> LoopbackClient::request(const std::string& method, const std::string& target,
                                                   const std::string& body, const std::string& content_type,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::chrono::milliseconds timeout) {
  if (!send_raw(request_text(method, target, body, content_type, headers))) return std::nullopt;
  // The method is passed on because a HEAD reply may announce a length whose bytes never come, and
  // waiting for them would run into the time-out.
  return read_reply(timeout, method == "HEAD");
}

}  // namespace camhttp
