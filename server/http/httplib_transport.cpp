/*
 * Bridges cpp-httplib to the router: each request the library has read is copied into a neutral
 * Request, dispatched, and the Reply copied into the library's response. The constructor installs
 * catch-all routes and failure handlers; bind() then takes the port, and start() runs the accept
 * loop on one thread while the library's pool runs the handlers. Those handlers capture `this` and
 * reach the Router by reference, so both must outlive the loop, which stop() ends and joins.
 */
#include "httplib_transport.h"

#include <httplib.h>

#include "varox/clock.h"
#include "varox/printing.h"

namespace camhttp {

namespace {

// Leaves Request::params empty; the router fills it when a route matches.
Request neutral_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.query.insert(in.params.begin(), in.params.end());
  r.headers.insert(in.headers.begin(), in.headers.end());
  r.body = in.body;
  r.peer_address = in.remote_addr;
  r.peer_port = in.remote_port;
  return r;
}

class ChunkSink : public StreamSink {
 public:
  explicit ChunkSink(httplib::DataSink& sink) : sink_(sink) {}
  // Asks the socket first, so a client that has gone turns the write into false and the producer
  // can return.
  bool write(std::string_view data) override { return sink_.is_writable() && sink_.write(data.data(), data.size()); }
  bool open() const override { return sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
};

void send(const Reply& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [k, v] : in.headers) out.set_header(k, v);
  if (in.stream) {
    // The provider runs after send() has returned, so the lambda keeps its own copy of the
    // producer instead of a reference into `in`.
    auto produce = in.stream;
    out.set_chunked_content_provider(in.content_type, [produce](std::size_t, httplib::DataSink& sink) {
      ChunkSink s(sink);
      produce(s);
      // The producer runs to its end within a single provider call. done() then ends the chunked
      // body; without it the library would call the provider again.
      sink.done();
      return true;
    });
  } else if (!in.content_type.empty() || !in.body.empty()) {
    out.set_content(in.body, in.content_type);
  }
}

}  // namespace

struct HttplibTransport::Impl {
  const Router& router;
  ErrorReply error_reply;
  TransportOptions opt;
  httplib::Server http;
  // Set by the serving thread when the loop returns, so that start() stops waiting even if the
  // server never came up.
  std::atomic<bool> loop_ended{false};
  Impl(const Router& r, ErrorReply e, TransportOptions o) : router(r), error_reply(std::move(e)), opt(o) {}
};

HttplibTransport::HttplibTransport(const Router& router, ErrorReply error_reply, TransportOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(error_reply), options)) {
  auto& http = impl_->http;
  const int workers = options.workers;
  http.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<std::size_t>(workers)); };
  http.set_payload_max_length(options.max_body);
  http.set_read_timeout(options.read_timeout_s, 0);
  http.set_write_timeout(options.write_timeout_s, 0);
  http.set_keep_alive_timeout(options.keep_alive_s);

  // Every request is routed by the router; httplib's routes only catch all
  // paths of each method, after the body is read.
  const auto route = [this](const httplib::Request& req, httplib::Response& res) {
    send(impl_->router.dispatch(neutral_request(req)), res);
  };
  // Unlike ".", this class also matches line breaks, which a decoded path may contain.
  const std::string any_path = R"([\s\S]*)";
  http.Get(any_path, route);  // HEAD as well
  http.Post(any_path, route);
  http.Put(any_path, route);
  http.Patch(any_path, route);
  http.Delete(any_path, route);
  http.Options(any_path, route);
  // Failures of the transport itself (malformed request, body too large).
  http.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The library also comes here for error statuses a route set itself. A reply with a body or a
    // stream is kept; a bare 404 from the router gets its body from error_reply.
    if (!res.body.empty() || res.is_chunked_content_provider_) return;
    try {
      send(impl_->error_reply(neutral_request(req), res.status), res);
    } catch (...) {
      res.set_content("request failed\n", "text/plain");
    }
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("{\"error\":\"internal error\"}", "application/json");
  });
}

HttplibTransport::~HttplibTransport() { stop(); }

int HttplibTransport::bind(const std::string& address, int port, std::string* error) {
  auto& http = impl_->http;
  if (port == 0) {
    int p = http.bind_to_any_port(address);
    if (p > 0) return p;
    *error = "cannot listen on " + address + " (any port)";
    return 0;
  }
  if (http.bind_to_port(address, port)) return port;
  *error = "cannot listen on " + address + ":" + std::to_string(port) + " (address in use or not available)";
  return 0;
}

void HttplibTransport::start() {
  if (thread_.joinable()) return;
  impl_->loop_ended = false;
  thread_ = std::thread([this] {
    if (!impl_->http.listen_after_bind()) varox::printftostderr("camserver", "the HTTP server stopped unexpectedly");
    impl_->loop_ended = true;
  });
  // stop() only takes effect once the server loop runs.
  while (!impl_->http.is_running() && !impl_->loop_ended)
    varox::clock::sleep_us(static_cast<std::int64_t>(200 * varox::clock::scale()));
}

void HttplibTransport::stop() {
  // After the join the thread is no longer joinable, so a second call, such as the destructor's,
  // returns here.
  if (!thread_.joinable()) return;
  impl_->http.stop();
  thread_.join();
}

}  // namespace camhttp
