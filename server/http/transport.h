// The camera server's HTTP/1.1 transport: an asynchronous server that keeps
// hundreds of keep-alive connections on a few event loops, one thread each.
// Handlers run on their connection's loop and must be quick (property reads
// and writes); slow work goes to an offload pool, and a handler can answer
// later (long polls) or stream (event streams) without holding a thread.
//
// Time-outs are in real time: they measure the client, whose time does not
// run faster with the process clock.
//
// What it guarantees to every connection: TCP_NODELAY, a small reply leaves
// in one send, pipelined requests are answered in order, the request body
// limit holds for chunked bodies too, slow senders and readers are cut off by
// per-connection time-outs, and connections beyond the caps (per client
// address and in total) get a clear 503.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace camserver::http {

struct Request {
  std::string method;   // "GET", "PUT", ...
  std::string target;   // as sent: path and query, percent-encoded
  std::string path;     // percent-decoded path
  std::map<std::string, std::string> query;  // decoded query parameters (the first of repeated names)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_address;
  int peer_port = 0;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  bool has_query(const std::string& name) const { return query.count(name) != 0; }
  std::string query_value(const std::string& name) const;
};

// The producing side of a streamed reply (chunked transfer encoding). Safe to
// use from any thread and after the connection has gone.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues bytes for the client. False when the connection is closed or the
  // bytes not yet sent exceed the stream's limit (the chunk is then dropped:
  // the producer decides how to tell the client it fell behind).
  virtual bool write(std::string chunk) = 0;
  // Ends the reply (the connection stays open for further requests).
  virtual void close() = 0;
  virtual bool closed() const = 0;
  // Bytes queued and not yet sent.
  virtual std::size_t pending_bytes() const = 0;
};

struct Reply;

// Completes a deferred reply. Callable once from any thread; a call after the
// connection has gone (or the server stopped) does nothing.
using Completion = std::function<void(Reply)>;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  // A body sent in place of `body` without copying: `view` stays valid while
  // `owner` lives (for example the bytes of a shared image frame).
  std::shared_ptr<const void> owner;
  std::string_view view;

  // A long poll: the transport calls `defer` with a completion and frees the
  // worker; whoever holds the completion answers later.
  std::function<void(Completion)> defer;
  // Work too slow for the connection's thread (image encoding): runs on the
  // transport's offload pool, and its reply is sent when it is done.
  std::function<Reply()> offload;
  // A streamed reply: status and headers go out at once with chunked
  // encoding, then `stream` receives the sink that produces the body.
  std::function<void(std::shared_ptr<StreamSink>)> stream;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string_view body_bytes() const { return owner ? view : std::string_view(body); }
};

using Handler = std::function<Reply(const Request&)>;

struct TransportOptions {
  std::string bind = "127.0.0.1";
  int port = 0;                           // 0: any free port
  int threads = 0;                        // event loops (sockets and handlers); 0: one a core, at most 8
  int offload_threads = 4;                // threads for Reply::offload work
  int backlog = 1024;                     // listen queue
  int max_connections = 1024;             // open connections in total
  int max_connections_per_address = 256;  // open connections from one client address
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 64 * 1024;
  double idle_timeout_s = 60;             // keep-alive connection without a request
  double request_timeout_s = 10;          // from a request's first byte to its last
  double write_timeout_s = 30;            // a reply (or a stream's chunk) to leave
  std::size_t stream_queue_bytes = 4 << 20;  // a stream's unsent bytes before write() refuses
};

// Counters since start, for tests and monitoring.
struct TransportStats {
  std::uint64_t accepted = 0;          // connections accepted
  std::uint64_t nodelay = 0;           // of those with TCP_NODELAY set
  std::uint64_t refused = 0;           // answered 503 for a cap
  std::uint64_t timed_out = 0;         // closed for a read or write time-out
  std::uint64_t requests = 0;          // requests parsed
  std::uint64_t replies = 0;           // replies written whole
  std::uint64_t small_replies = 0;     // replies of at most kSmallReply bytes
  std::uint64_t small_reply_sends = 0; // socket writes those took
  std::uint64_t open = 0;              // connections open now
};

class Transport {
 public:
  static constexpr std::size_t kSmallReply = 16 * 1024;

  Transport(TransportOptions options, Handler handler);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds and listens. False with a message on failure.
  bool bind(std::string* error);
  int port() const;
  // Runs the threads until stop().
  void start();
  // Closes the listener and every connection at once (a slow client does not
  // hold the stop), waits for running handlers, joins the threads.
  void stop();

  TransportStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes `in`. Nothing when an escape is malformed or decodes to a
// NUL byte (which would end the text early wherever it is used as a C string).
// With `plus_is_space`, '+' decodes to ' ' (query strings).
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space);

// Whether a Content-Type header value names `media_type` (case-insensitive,
// parameters such as "; charset=utf-8" allowed, nothing else).
bool media_type_is(std::string_view content_type, std::string_view media_type);

}  // namespace camserver::http
