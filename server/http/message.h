// Transport-neutral HTTP messages: what a route handler is given and what it
// answers. A transport (today cpp-httplib, see httplib_transport.h) turns its
// own request into a Request, asks the router for a Reply and sends it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace camhttp {

// Header names compare without regard to case.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, NoCaseLess>;

struct Request {
  std::string method;                              // "GET", "PUT", ...
  std::string path;                                // percent-decoded, without the query
  std::vector<std::string> params;                 // path parameters of the matched route, in order
  std::multimap<std::string, std::string> query;   // decoded query parameters
  Headers headers;
  std::string body;
  std::string peer_address;                        // the client's address and port as the socket has them
  int peer_port = 0;

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const;  // first value, "" when absent
  bool has_query(const std::string& name) const { return query.count(name) != 0; }
  std::string query_value(const std::string& name) const;  // first value, "" when absent
};

// Writes the parts of a long-lived reply. write() is false once the client
// has gone; the producer then returns.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view data) = 0;
  virtual bool open() const = 0;  // the client is still connected
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string content_type;  // empty: no body
  std::string body;
  // When set, the body is produced by this function on the transport's thread
  // for as long as it runs (events, streams); `body` is then ignored.
  std::function<void(StreamSink&)> stream;

  void set_header(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
};

}  // namespace camhttp
