// The neutral HTTP layer served by cpp-httplib: every request is turned into
// a camhttp::Request, answered by the router, and the Reply sent back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "router.h"

namespace camhttp {

struct TransportOptions {
  std::size_t max_body = 64 * 1024;
  int workers = 8;
  int read_timeout_s = 5, write_timeout_s = 5, keep_alive_s = 1;
};

class HttplibTransport {
 public:
  // `error_reply` answers requests the transport refuses before routing
  // (malformed, too large): the status is given, the body is its to make.
  using ErrorReply = std::function<Reply(const Request&, int status)>;
  HttplibTransport(const Router& router, ErrorReply error_reply, TransportOptions options = {});
  ~HttplibTransport();
  HttplibTransport(const HttplibTransport&) = delete;
  HttplibTransport& operator=(const HttplibTransport&) = delete;

  // Binds the listening socket (port 0: any free port). The bound port, or 0
  // with a message in *error.
  int bind(const std::string& address, int port, std::string* error);
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace camhttp
