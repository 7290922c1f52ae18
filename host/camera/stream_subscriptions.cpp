/*
 * Keeps subscription counts and topic bytes per connection and in total, and accepts a
 * subscription only within the limits. poll() drains the socket's waiting messages; take() applies
 * each to the socket and the accounts, or has refuse() shut the connection down. Accounts are
 * keyed by file descriptor, and since the system reuses descriptors, monitor events clear them
 * through forget() when a connection opens or closes.
 */
#include "stream_subscriptions.h"

#include <sys/socket.h>
#include <zmq.h>

#include <atomic>
#include <cstring>

namespace varox::detail {

namespace {

std::string monitor_address(const void* sock) {
  // The counter keeps the name unique even when a later socket gets the same address.
  static std::atomic<std::uint64_t> n{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "inproc://stream-peers-%p-%llu", sock, static_cast<unsigned long long>(++n));
  return buf;
}

}  // namespace

StreamSubscriptions::StreamSubscriptions(void* ctx, void* sock, SubscriptionLimits limits)
    : sock_(sock), limits_(limits) {
  const std::string addr = monitor_address(sock);
  if (zmq_socket_monitor(sock, addr.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) return;
  monitor_ = zmq_socket(ctx, ZMQ_PAIR);
  if (monitor_ && zmq_connect(monitor_, addr.c_str()) != 0) {
    zmq_close(monitor_);
    monitor_ = nullptr;
  }
}

StreamSubscriptions::~StreamSubscriptions() {
  zmq_socket_monitor(sock_, nullptr, 0);
  if (monitor_) zmq_close(monitor_);
}

void StreamSubscriptions::poll() {
  follow_peer_events();
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, sock_, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&m);
      break;
    }
    // Read before the message is closed; the descriptor selects the account that is charged.
    const int fd = zmq_msg_get(&m, ZMQ_SRCFD);
    std::string text(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    zmq_msg_close(&m);
    follow_peer_events();  // a peer that connected since has its own account
    take(text, fd);
  }
}

void StreamSubscriptions::take(const std::string& msg, int fd) {
  if (msg.empty() || (msg[0] != 0 && msg[0] != 1)) return;
  const std::string topic = msg.substr(1);
  if (msg[0] == 0) {
    // Unsubscribing (the peer's own, or ZeroMQ's for a peer that left).
    zmq_setsockopt(sock_, ZMQ_UNSUBSCRIBE, topic.data(), topic.size());
    auto it = peers_.find(fd);
    if (fd < 0 || it == peers_.end() || it->second.count == 0) return;
    --it->second.count;
    // The clamp keeps the unsigned byte counts from wrapping below 0.
    it->second.bytes -= std::min(it->second.bytes, topic.size());
    --total_;
    bytes_ -= std::min(bytes_, topic.size());
    return;
  }
  Peer& p = peers_[fd];
  if (p.refused) return;
  // The limits themselves are allowed: with per_peer 10 the tenth subscription passes and the
  // eleventh is refused.
  if (p.count + 1 > limits_.per_peer || p.bytes + topic.size() > limits_.bytes_per_peer ||
      total_ + 1 > limits_.total || bytes_ + topic.size() > limits_.bytes_total)
    return refuse(fd, p);
  // Counted only once the socket took it, so a failed call leaves the counts unchanged.
  if (zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, topic.data(), topic.size()) != 0) return;
  ++p.count;
  p.bytes += topic.size();
  ++total_;
  bytes_ += topic.size();
}

// Past the bound: the connection is shut down, which makes ZeroMQ drop the
// peer with its subscriptions and queued messages.
void StreamSubscriptions::refuse(int fd, Peer& p) {
  // Stays set until forget() drops the account, so further subscriptions from this peer are
  // ignored meanwhile.
  p.refused = true;
  ++refused_;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void StreamSubscriptions::follow_peer_events() {
  if (!monitor_) return;
  for (;;) {
    zmq_msg_t ev, addr;
    zmq_msg_init(&ev);
    if (zmq_msg_recv(&ev, monitor_, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&ev);
      return;
    }
    std::uint16_t event = 0;
    std::int32_t value = -1;
    // ZeroMQ packs a 16-bit event and a 32-bit value, here the descriptor, without padding, hence
    // the copies by byte offset.
    if (zmq_msg_size(&ev) >= 6) {
      std::memcpy(&event, zmq_msg_data(&ev), 2);
      std::memcpy(&value, static_cast<const char*>(zmq_msg_data(&ev)) + 2, 4);
    }
    const bool more = zmq_msg_more(&ev);
    zmq_msg_close(&ev);
    if (more) {
      // The second part holds the address; it is read and dropped so that the next turn starts at
      // an event.
      zmq_msg_init(&addr);
      zmq_msg_recv(&addr, monitor_, 0);
      zmq_msg_close(&addr);
    }
    // A descriptor accepted anew or closed belongs to no earlier peer.
    if (event == ZMQ_EVENT_ACCEPTED || event == ZMQ_EVENT_DISCONNECTED) forget(value);
  }
}

void StreamSubscriptions::forget(int fd) {
  auto it = peers_.find(fd);
  if (it == peers_.end()) return;
  // The peer's share goes back to the totals, making room for others.
  total_ -= std::min(total_, it->second.count);
  bytes_ -= std::min(bytes_, it->second.bytes);
  peers_.erase(it);
}

}  // namespace varox::detail
