/*
 * Runs the asynchronous server: one accept chain, in which each on_accept() starts the next
 * accept, spreads sockets over the event loops. A connection beyond a cap gets a 503; the others
 * become Connection objects listed in Core. The acceptor and its retry timer belong to the first
 * loop, so they are closed there. The order is bind(), start(), stop(): start() does nothing
 * without an open listener, and a stopped transport cannot be started again.
 */
#include "transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "connection.h"
#include "wire.h"

namespace camhttp {

namespace asio = boost::asio;
using boost::system::error_code;

bool Core::admit(const std::string& address) {
  std::lock_guard<std::mutex> lk(mx);
  // Looking up a new address creates an entry at 0; the refusal below removes it again, so refused
  // addresses do not pile up in the map.
  int& mine = per_address[address];
  if (total >= opt.max_connections || mine >= opt.max_connections_per_address) {
    if (mine == 0) per_address.erase(address);
    return false;
  }
  ++mine;
  ++total;
  counters.open.fetch_add(1);
  return true;
}

void Core::release(const std::string& address) {
  std::lock_guard<std::mutex> lk(mx);
  auto it = per_address.find(address);
  // The entry goes with the address's last connection, which keeps the map as small as the set of
  // connected clients.
  if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
  --total;
  counters.open.fetch_sub(1);
}

namespace {

// Answers a connection beyond a cap with 503 and closes it.
void refuse(tcp::socket socket, bool per_address) {
  Reply r = error_reply(503, per_address ? "too many connections from this address" : "too many connections");
  r.set_header("Retry-After", "1");
  auto text = std::make_shared<std::string>(reply_head(r, r.body.size(), HeadMode{false, false}) + r.body);
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  // The buffer only points at the text, so the handler holds both text and socket until the write
  // has ended.
  asio::async_write(*sock, asio::buffer(*text), [sock, text](error_code, std::size_t) {
    error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
  });
}

}  // namespace

struct Transport::Impl {
  Impl(TransportOptions o, RequestHandler h)
      : core(std::make_shared<Core>(std::move(o), std::move(h))), acceptor(*core->loops[0]), retry(*core->loops[0]) {}

  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  void close_all();

  // Declared before the acceptor and the timer, which are built on its first loop and must be
  // destroyed before it.
  std::shared_ptr<Core> core;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // after an accept failure (out of descriptors)
  std::vector<std::thread> io;
  int port = 0;
  bool started = false;
  bool stopped = false;
};

void Transport::Impl::accept() {
  // The new socket is tied to the loop pick() returns, while the completion runs on the acceptor's
  // own loop.
  acceptor.async_accept(core->pick(),
                        [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Transport::Impl::on_accept(error_code ec, tcp::socket socket) {
  // Closing the acceptor aborts the pending accept; returning without a new one ends the chain.
  if (ec == asio::error::operation_aborted || core->stopping) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly, keep serving.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](error_code wec) {
      if (!wec && !core->stopping) accept();
    });
    return;
  }
  auto& c = core->counters;
  c.accepted.fetch_add(1);
  error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  tcp::no_delay nd;
  socket.get_option(nd, opt_ec);
  if (!opt_ec && nd.value()) c.nodelay.fetch_add(1);
  error_code ep_ec;
  const auto peer = socket.remote_endpoint(ep_ec);
  // The client can be gone already. Without an address there is nothing to count, so the socket is
  // dropped and the next accept started.
  if (ep_ec) {
    accept();
    return;
  }
  const std::string address = peer.address().to_string();
  if (!core->admit(address)) {
    c.refused.fetch_add(1);
    bool per_address;
    {
      std::lock_guard<std::mutex> lk(core->mx);
      // admit() does not tell which cap was hit; a total below its maximum points to the
      // per-address one. Only the wording of the 503 depends on this.
      per_address = core->total < core->opt.max_connections;
    }
    refuse(std::move(socket), per_address);
  } else {
    auto conn = std::make_shared<Connection>(core, std::move(socket), address, peer.port());
    {
      std::lock_guard<std::mutex> lk(core->mx);
      // Holds a weak pointer, so being listed does not keep a connection alive.
      core->connections.emplace(conn.get(), conn);
    }
    conn->start();
  }
  accept();
}

void Transport::Impl::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  // Collected under the lock but closed after it: release() takes the same mutex, so a close that
  // led there would deadlock.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lk(core->mx);
    for (auto& [p, weak] : core->connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->close();
}

Transport::Transport(RequestHandler handler, TransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Transport::~Transport() { stop(); }

int Transport::bind(const std::string& address, int port, std::string* error) {
  const auto& opt = impl_->core->opt;
  const std::string where = address + ":" + (port == 0 ? std::string("any port") : std::to_string(port));
  error_code ec;
  tcp::resolver resolver(*impl_->core->loops[0]);
  auto results = resolver.resolve(address, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    *error = "cannot listen on " + where + " (address not known)";
    return 0;
  }
  const tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl_->acceptor;
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(opt.backlog, ec);
  if (ec) {
    *error = "cannot listen on " + where + " (address in use or not available)";
    error_code ignored;
    // Leaves the acceptor closed, so start() does nothing and bind() can be tried again.
    a.close(ignored);
    return 0;
  }
  // Asked from the socket, because for port 0 the system chose the number.
  impl_->port = a.local_endpoint().port();
  return impl_->port;
}

int Transport::port() const { return impl_->port; }

void Transport::start() {
  if (impl_->started || !impl_->acceptor.is_open()) return;
  impl_->started = true;
  impl_->accept();
  // Each thread holds a share of Core, so its loop stays alive until run() returns.
  for (auto& loop : impl_->core->loops)
    impl_->io.emplace_back([core = impl_->core, ctx = loop.get()] {
      auto guard = asio::make_work_guard(*ctx);  // a loop without connections waits for them
      ctx->run();
    });
}

void Transport::stop() {
  Impl& m = *impl_;
  if (!m.started || m.stopped) return;
  m.stopped = true;
  Core& core = *m.core;
  // Must come before the wait: enter() raises `inflight` first and reads this flag second, so a
  // post either sees the flag or is counted and waited for.
  core.stopping = true;
  // Posts already past their check finish before the drain below.
  while (core.inflight.load() > 0) std::this_thread::yield();
  std::promise<void> closed;
  // Runs on the first loop, so the acceptor and timer are not touched from two threads. The
  // captured references stay valid because stop() waits for the promise.
  asio::post(*core.loops[0], [&] {
    m.close_all();
    closed.set_value();
  });
  closed.get_future().wait();
  core.workers.join();  // offloaded work running now ends; its replies are dropped
  for (auto& loop : core.loops) loop->stop();
  for (auto& t : m.io) t.join();
  m.io.clear();
  // Run what is left (closed sockets report their errors) so that no
  // queued handler keeps a connection alive.
  for (auto& loop : core.loops) loop->restart();
  // A handler on one loop may post to another, so rounds go on until a whole round runs nothing.
  // poll() stands left of `||` so that it is called on every loop even once `more` is true.
  for (bool more = true; more;) {
    more = false;
    for (auto& loop : core.loops) more = loop->poll() > 0 || more;
  }
  // Blocking stream producers see their sinks closed at their next write;
  // those waiting on their source end when it stops (the service's stop).
  std::unique_lock<std::mutex> lk(core.stream_mx);
  core.stream_cv.wait_for(lk, std::chrono::seconds(5), [&] { return core.stream_threads == 0; });
}

TransportStats Transport::stats() const {
  const auto& c = impl_->core->counters;
  // Counters are read one by one, so under load they need not belong to the same instant.
  TransportStats s;
  s.accepted = c.accepted;
  s.nodelay = c.nodelay;
  s.refused = c.refused;
  s.timed_out = c.timed_out;
  s.requests = c.requests;
  s.replies = c.replies;
  s.small_replies = c.small_replies;
  s.small_reply_sends = c.small_reply_sends;
  s.open = c.open;
  return s;
}

}  // namespace camhttp
