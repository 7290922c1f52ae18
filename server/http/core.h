// State shared by the transport and its connections. Connections hold it by
// shared pointer: a completion or a stream sink kept by a handler after the
// transport has gone still finds its I/O context alive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "transport.h"

namespace camhttp {

class Connection;

struct Counters {
  std::atomic<std::uint64_t> accepted{0}, nodelay{0}, refused{0}, timed_out{0}, requests{0}, replies{0},
      small_replies{0}, small_reply_sends{0}, open{0};
};

struct Core {
  Core(TransportOptions o, RequestHandler h)
      : opt(std::move(o)), handler(std::move(h)), workers(static_cast<std::size_t>(std::max(1, opt.offload_threads))) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int n = opt.threads > 0 ? opt.threads : std::clamp(cores, 1, 8);
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<boost::asio::io_context>(1));
  }

  // The loop of the next accepted connection (round robin).
  boost::asio::io_context& pick() { return *loops[next.fetch_add(1) % loops.size()]; }

  const TransportOptions opt;
  const RequestHandler handler;
  Counters counters;
  std::atomic<bool> stopping{false};
  // Posts into the I/O context from outside its threads in progress: stop()
  // waits for them, so that nothing is queued after the last drain.
  std::atomic<int> inflight{0};

  // Brackets such a post: false (and nothing to post) once stopping.
  bool enter() {
    inflight.fetch_add(1);
    if (!stopping.load()) return true;
    inflight.fetch_sub(1);
    return false;
  }
  void leave() { inflight.fetch_sub(1); }

  // Open connections by client address, and every open connection (to close
  // them all at stop).
  std::mutex mx;
  std::map<std::string, int> per_address;
  int total = 0;
  std::map<Connection*, std::weak_ptr<Connection>> connections;

  // Declared last: destroyed first, while the members above still exist.
  boost::asio::thread_pool workers;  // runs offloaded handler work
  // One event loop per thread: a connection lives on one loop, so its
  // handlers never wait for another thread to pick them up.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::atomic<unsigned> next{0};

  // Threads of blocking stream producers still running (they end when their
  // client goes or their source stops); stop() waits for them a while.
  std::mutex stream_mx;
  std::condition_variable stream_cv;
  int stream_threads = 0;

  // Takes a slot for a new connection from `address`; false when a cap is reached.
  bool admit(const std::string& address);
  void release(const std::string& address);
};

}  // namespace camhttp
