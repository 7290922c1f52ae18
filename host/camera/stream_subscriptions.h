// Subscriptions of a publishing frame stream, kept by the server itself: the
// socket is an XPUB in manual mode, so a subscription takes memory only once
// it is accepted here. Each peer may hold a few subscriptions of a few bytes,
// and all peers together a bounded number; a peer that asks for more is
// disconnected and counted. Used by the stream thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace varox::detail {

struct SubscriptionLimits {
  int per_peer = 64;
  std::size_t bytes_per_peer = 4096;
  int total = 1024;
  std::size_t bytes_total = 64 * 1024;
};

class StreamSubscriptions {
 public:
  // `sock` is an XPUB socket with ZMQ_XPUB_MANUAL set, `ctx` its context.
  StreamSubscriptions(void* ctx, void* sock, SubscriptionLimits limits = {});
  ~StreamSubscriptions();
  StreamSubscriptions(const StreamSubscriptions&) = delete;
  StreamSubscriptions& operator=(const StreamSubscriptions&) = delete;

  // Takes every pending (un)subscription and peer event; never waits.
  void poll();
  std::uint64_t refused_peers() const { return refused_; }
  int subscriptions() const { return total_; }

 private:
  struct Peer {
    int count = 0;
    std::size_t bytes = 0;
    bool refused = false;
  };
  void take(const std::string& msg, int fd);
  void refuse(int fd, Peer& p);
  void follow_peer_events();
  void forget(int fd);

  void* sock_;
  void* monitor_ = nullptr;
  SubscriptionLimits limits_;
  std::map<int, Peer> peers_;  // by the connection's descriptor
  int total_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t refused_ = 0;
};

}  // namespace varox::detail
