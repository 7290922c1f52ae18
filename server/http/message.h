// Transport-neutral HTTP messages: what a route handler is given and what it
// answers. A transport (transport.h) turns what it reads into a Request, asks
// the router for a Reply and sends it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The parts of a long-lived reply pushed from any thread, while no thread
// waits for them: the form for streams that last hours (events).
class PushSink {
 public:
  virtual ~PushSink() = default;
  // Queues bytes for the client. False when the client has gone or the bytes
  // not yet sent exceed the stream's limit (the part is then dropped: the
  // producer decides how to tell the client it fell behind).
  virtual bool write(std::string_view data) = 0;
  virtual bool open() const = 0;
  // Ends the reply; also done when the last holder lets the sink go.
  virtual void close() = 0;
  virtual std::size_t pending_bytes() const = 0;
};

struct Reply;
// Completes a deferred reply. Callable once from any thread; a call after the
// client has gone (or the transport stopped) does nothing.
using Completion = std::function<void(Reply)>;

struct Reply {
  int status = 200;
  Headers headers;
  std::string content_type;  // empty: no body
  std::string body;
  // When set, the body is produced by this function on the transport's thread
  // for as long as it runs (events, streams); `body` is then ignored.
  std::function<void(StreamSink&)> stream;
  // The same without a thread: the function keeps the sink and returns.
  std::function<void(std::shared_ptr<PushSink>)> push;
  // A body sent in place of `body` without a copy: `view` stays valid while
  // `owner` lives (the pixels of a shared image, a file held in memory).
  std::shared_ptr<const void> owner;
  std::string_view view;
  // A long poll: called with the completion that answers later; no thread
  // waits meanwhile.
  std::function<void(Completion)> defer;
  // Work too slow for the transport's event loop (image encoding): runs on
  // its offload pool and the result is sent.
  std::function<Reply()> offload;

  void set_header(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
  std::string_view body_bytes() const { return owner ? view : std::string_view(body); }
};

// Whether a Content-Type header value names `media_type`: the type itself,
// case-insensitive, parameters ("; charset=utf-8") allowed, nothing else.
bool media_type_is(std::string_view content_type, std::string_view media_type);

}  // namespace camhttp
