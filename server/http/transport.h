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
#include <memory>
#include <string>

#include "message.h"

namespace camhttp {

using RequestHandler = std::function<Reply(const Request&)>;

struct TransportOptions {
  int threads = 0;                        // event loops (sockets and handlers); 0: one a core, at most 8
  int offload_threads = 4;                // threads for Reply::offload work
  // Writes (every method but GET, HEAD and OPTIONS) run on the offload pool:
  // a location may hold a write while it applies settings between images.
  bool offload_writes = true;
  int backlog = 1024;                     // listen queue
  int max_connections = 1024;             // open connections in total
  int max_connections_per_address = 256;  // open connections from one client address
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body = 64 * 1024;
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

  explicit Transport(RequestHandler handler, TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds and listens (port 0: any free port). The bound port, or 0 with a
  // message in *error.
  int bind(const std::string& address, int port, std::string* error);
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

}  // namespace camhttp
