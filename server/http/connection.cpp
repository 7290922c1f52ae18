#include "connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "framing.h"
#include "wire.h"

namespace camhttp {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr double kLingerSeconds = 1.0;
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kKeptStreamBytes = 1024;  // a stream's write buffer kept between writes
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What a failed read means for the reply: a status for malformed or too
// large requests, 0 for a connection to close without a word.
int status_for_read_error(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  // The client closed between requests or in the middle of one, so nobody is waiting for a reply.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  // Compares categories, so every other error of Beast's HTTP parser gives 400, while socket
  // errors fall through to 0.
  if (ec.category() == bhttp::make_error_code(bhttp::error::body_limit).category()) return 400;  // other parse errors
  return 0;
}

const char* message_for_status(int status) {
  switch (status) {
    case 413: return "the request body is too large";
    case 431: return "the request headers are too large";
    default: return "malformed HTTP request";
  }
}

// The fields that decide where the request ends, as the parser has them.
template <class Message>
FramingFields framing_fields(const Message& msg) {
  FramingFields f;
  for (const auto& field : msg) {
    const auto value = field.value();
    if (field.name() == bhttp::field::host) f.host.emplace_back(value.data(), value.size());
    if (field.name() == bhttp::field::transfer_encoding) f.transfer_encoding.emplace_back(value.data(), value.size());
    if (field.name() == bhttp::field::content_length) f.content_length = true;
  }
  return f;
}

}  // namespace

// The stream state both sides see: bytes queued and not yet sent, and
// whether the connection has ended.
struct StreamState {
  // Raised by the sink before a chunk is posted and lowered once it is written, so it also counts
  // chunks still on their way to the strand.
  std::atomic<std::size_t> pending{0};
  std::atomic<bool> closed{false};
  // Woken when bytes have left or the stream closed (for blocking producers).
  std::mutex mx;
  std::condition_variable cv;
  // The empty lock matters: `pending` and `closed` change outside the mutex, and without it the
  // wake-up could fall between a waiter's check and its sleep and be lost.
  void notify() {
    { std::lock_guard<std::mutex> lk(mx); }
    cv.notify_all();
  }
};

// The producer's end of a stream. It keeps the connection alive, and dropping the last reference
// ends the body as close() does.
class Sink final : public PushSink {
 public:
  Sink(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state, std::size_t limit)
      : conn_(std::move(conn)), state_(std::move(state)), limit_(limit) {}
  ~Sink() override { close(); }

  bool write(std::string_view chunk) override {
    if (state_->closed.load() || ended_.load()) return false;
    if (chunk.empty()) return true;  // an empty chunk would end the body
    std::string framed = chunk_frame(chunk);
    // A chunk is taken whole or refused whole. With a limit of 1000 and 900 bytes pending, a frame
    // of 120 bytes is refused and the stream stays open.
    if (state_->pending.load() + framed.size() > limit_) return false;
    return post(std::move(framed), false);
  }
  void close() override {
    // The first close wins, so the ending chunk is queued once even when the destructor follows an
    // explicit close(). It is not held to the limit.
    if (ended_.exchange(true)) return;
    post(chunk_frame({}), true);
  }
  bool open() const override { return !state_->closed.load() && !ended_.load(); }
  std::size_t pending_bytes() const override { return state_->pending.load(); }

 private:
  bool post(std::string framed, bool last) {
    Core& core = *conn_->core_;
    if (!core.enter()) {
      state_->closed = true;
      return false;
    }
    // Counted before posting; otherwise the strand could subtract the bytes before they were
    // added.
    state_->pending.fetch_add(framed.size());
    asio::post(conn_->strand_, [c = conn_, f = std::move(framed), last]() mutable { c->queue_chunk(std::move(f), last); });
    core.leave();
    return true;
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
  const std::size_t limit_;
  std::atomic<bool> ended_{false};
};

// A blocking producer's view of a push stream: write() waits while the
// client is behind instead of dropping.
class BlockingSink final : public StreamSink {
 public:
  BlockingSink(std::shared_ptr<PushSink> push, std::shared_ptr<StreamState> state, std::size_t limit)
      : push_(std::move(push)), state_(std::move(state)), limit_(limit) {}
  bool write(std::string_view data) override {
    std::unique_lock<std::mutex> lk(state_->mx);
    // The 32 bytes leave room for the chunk framing. With a limit of 65536, a write of 1000 bytes
    // waits until at most 64504 are pending. A closed stream also ends the wait, and the write
    // below then returns false.
    state_->cv.wait(lk, [&] { return state_->closed.load() || state_->pending.load() + data.size() + 32 <= limit_; });
    lk.unlock();
    return push_->write(data);
  }
  bool open() const override { return push_->open(); }

 private:
  std::shared_ptr<PushSink> push_;
  std::shared_ptr<StreamState> state_;
  const std::size_t limit_;
};

// The executor is read before the socket is moved from; this relies on strand_ being declared
// ahead of socket_ in the class.
Connection::Connection(std::shared_ptr<Core> core, tcp::socket socket, std::string address, int port)
    : core_(std::move(core)),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      deadline_(strand_),
      address_(std::move(address)),
      port_(port) {}

// Runs when the last holder lets go, which may be well after the socket closed: a sink or
// completion still held keeps the address and the table entry in use.
Connection::~Connection() {
  core_->release(address_);
  std::lock_guard<std::mutex> lk(core_->mx);
  core_->connections.erase(this);
}

void Connection::start() {
  asio::post(strand_, [self = shared_from_this()] { self->read_next(); });
}

// Posted because closed_, the socket and the timer are touched on the strand alone.
void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
}

// A closed connection arms nothing: a completion that was already queued when
// it closed (a reply that left, a request read) may still run and would
// otherwise leave a wait behind that holds the connection, and with it the
// transport's event loops, past the transport's stop.
void Connection::arm(double seconds) {
  if (closed_) return;
  const std::uint64_t gen = ++deadline_gen_;
  deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  deadline_.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (ec || gen != self->deadline_gen_ || self->closed_) return;
    self->core_->counters.timed_out.fetch_add(1);
    self->close_now();
  });
}

void Connection::disarm() {
  ++deadline_gen_;
  deadline_.cancel();
}

void Connection::close_now() {
  // Several paths can end the same connection; only the first does the work.
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  disarm();
  // A producer blocked in BlockingSink::write() would otherwise keep waiting for bytes that will
  // never leave.
  if (stream_) {
    stream_->closed = true;
    stream_->notify();
  }
}

// ---- reading ----

void Connection::read_next() {
  if (closed_) return;
  // Bytes of a pipelined request are already here, so waiting on the socket could stall a client
  // that has sent everything.
  if (buffer_.size() > 0) return read_request();
  arm(core_->opt.idle_timeout_s);
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec) return self->close_now();
                            self->buffer_.commit(n);
                            self->read_request();
                          }));
}

void Connection::read_request() {
  // A Beast parser handles one message, so each request gets a new one.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->opt.max_header_bytes));
  parser_->body_limit(core_->opt.max_body);
  // Armed once for head and body together; a client sending byte by byte does not extend it.
  arm(core_->opt.request_timeout_s);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                             self->on_header(ec);
                           }));
}

void Connection::on_header(error_code ec) {
  if (closed_) return;
  if (ec) return on_request(ec);
  const auto& msg = parser_->get();
  if (FramingRefusal r = check_framing(framing_fields(msg)); r.status != 0) return fail(r.status, r.message);
  const auto length = parser_->content_length();
  if (length && *length > core_->opt.max_body) return fail(413, message_for_status(413));
  if (parser_->is_done()) return on_request({});
  auto expect = msg.find(bhttp::field::expect);
  if (expect != msg.end() && boost::beast::iequals(expect->value(), "100-continue")) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code wec, std::size_t) {
                        if (wec) return self->close_now();
                        self->read_body();
                      }));
    return;
  }
  read_body();
}

void Connection::read_body() {
  bhttp::async_read(socket_, buffer_, *parser_,
                    asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                      self->on_request(ec);
                    }));
}

// Reached with a complete request or with the error of either read; errors end the connection,
// with or without a reply.
void Connection::on_request(error_code ec) {
  if (closed_) return;
  if (ec) {
    const int status = status_for_read_error(ec);
    if (status == 0) return close_now();
    return fail(status, message_for_status(status));
  }
  core_->counters.requests.fetch_add(1);
  // The message is moved out, so `target` below points into `msg` and outlives the parser's reset.
  auto msg = parser_->release();
  parser_.reset();
  Request req;
  req.method = std::string(msg.method_string());
  for (const auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  req.peer_address = address_;
  req.peer_port = port_;
  const bool keep_alive = msg.keep_alive();
  const bool head = msg.method() == bhttp::verb::head;
  const auto target = msg.target();
  if (!parse_target(std::string_view(target.data(), target.size()), &req.path, &req.query)) {
    // The request was read to its end, so the connection can go on after this 400, unlike after
    // fail().
    keep_alive_ = keep_alive;
    head_only_ = head;
    return send(error_reply(400, "malformed request target (path or query)"));
  }
  dispatch(std::move(req), keep_alive, head);
}

// ---- handling ----

bool is_write(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

void Connection::dispatch(Request req, bool keep_alive, bool head) {
  disarm();  // the handler is not paced by the client
  keep_alive_ = keep_alive;
  head_only_ = head;
  // Wrapped as a reply with offload set, so send() moves the handler to the worker pool and this
  // loop stays free.
  if (core_->opt.offload_writes && is_write(req.method)) {
    Reply later;
    later.offload = [core = core_, req = std::move(req)] { return core->handler(req); };
    return send(std::move(later));
  }
  // The handler runs here, on this connection's loop: a fast handler costs no
  // hand-over between threads.
  Reply reply;
  try {
    reply = core_->handler(req);
  } catch (...) {
    reply = error_reply(500, "internal error");
  }
  send(std::move(reply));
}

// Hands a completion to a deferred reply's owner; the reply it is given is
// sent on this connection's loop.
void Connection::defer(std::function<void(Completion)> start) {
  // Only the first completion counts. If `start` completes and then throws, the 500 below is
  // dropped; if it throws first, a later completion is.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Completion done = [self = shared_from_this(), once](Reply r) {
    if (once->exchange(true) || !self->core_->enter()) return;
    asio::post(self->strand_, [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
    self->core_->leave();
  };
  try {
    start(done);
  } catch (...) {
    done(error_reply(500, "internal error"));
  }
}

void Connection::fail(int status, std::string_view message) {
  keep_alive_ = false;
  head_only_ = false;
  send(error_reply(status, message));
}

// ---- writing ----

// Runs a reply's slow work on the offload pool, then sends what it gives.
void Connection::offload(std::function<Reply()> work) {
  if (!core_->enter()) return close_now();
  asio::post(core_->workers, [self = shared_from_this(), work = std::move(work)] {
    Reply r;
    try {
      r = work();
    } catch (...) {
      r = error_reply(500, "internal error");
    }
    // Entered anew, because the core may have started to refuse while the work ran; the reply is
    // then dropped.
    if (!self->core_->enter()) return;
    asio::post(self->strand_, [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
    self->core_->leave();
  });
  core_->leave();
}

void Connection::send(Reply reply) {
  if (closed_) return;
  if (reply.offload) return offload(std::move(reply.offload));
  if (reply.defer) return defer(std::move(reply.defer));
  if (core_->stopping) keep_alive_ = false;
  // The head of a stream answers HEAD; the stream itself never starts.
  const bool stream = reply.push || reply.stream;
  if (stream && !head_only_) return start_stream(std::move(reply));
  if (reply.owner) {
    body_owner_ = reply.owner;
    body_ = reply.view;
  } else {
    body_store_ = std::move(reply.body);
    body_ = body_store_;
  }
  head_ = reply_head(reply, body_.size(), HeadMode{keep_alive_, stream});
  if (head_only_) body_ = {};
  // A small reply goes out as one piece: one send, one segment.
  if (!body_.empty() && head_.size() + body_.size() <= Transport::kSmallReply) {
    head_.append(body_);
    body_ = {};
  }
  written_ = 0;
  sends_ = 0;
  writing_ = true;
  arm(core_->opt.write_timeout_s);
  write_out();
}

void Connection::start_stream(Reply reply) {
  streaming_ = true;
  keep_alive_ = false;
  stream_ = std::make_shared<StreamState>();
  // The request's read buffer is not needed while the reply streams (the
  // client sends nothing more): an idle stream holds only its queue.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  auto sink = std::make_shared<Sink>(shared_from_this(), stream_, core_->opt.stream_queue_bytes);
  head_ = reply_head(reply, 0, HeadMode{false, true});
  body_ = {};
  written_ = 0;
  writing_ = true;
  arm(core_->opt.write_timeout_s);
  write_out();
  watch_peer();
  if (reply.push) {
    try {
      reply.push(sink);
    } catch (...) {
      sink->close();
    }
    return;
  }
  run_blocking_producer(core_, std::move(reply.stream), std::move(sink), stream_);
}

// A producer that writes in a loop gets a thread of its own for as long as
// it runs, so that it never holds an event loop.
void Connection::run_blocking_producer(std::shared_ptr<Core> core, std::function<void(StreamSink&)> produce,
                                       std::shared_ptr<PushSink> sink, std::shared_ptr<StreamState> state) {
  {
    std::lock_guard<std::mutex> lk(core->stream_mx);
    // Counted before the thread starts, so the number already includes it when this method
    // returns.
    ++core->stream_threads;
  }
  std::thread([core, produce = std::move(produce), sink = std::move(sink), state = std::move(state)]() mutable {
    {
      BlockingSink blocking(sink, state, core->opt.stream_queue_bytes);
      try {
        produce(blocking);
      } catch (...) {
      }
    }
    // The sink is closed and released before the count drops, so a finished producer no longer
    // holds the connection through it.
    sink->close();
    sink.reset();
    std::lock_guard<std::mutex> lk(core->stream_mx);
    --core->stream_threads;
    core->stream_cv.notify_all();
  }).detach();
}

// While streaming, a read notices the client going away (it sends nothing).
void Connection::watch_peer() {
  socket_.async_read_some(asio::buffer(peer_scratch_),
                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                            // The end of the client's sending side also arrives as an error and
                            // closes the stream; bytes it sends are discarded.
                            if (ec) return self->close_now();
                            self->watch_peer();
                          }));
}

void Connection::queue_chunk(std::string framed, bool last) {
  if (closed_) return;
  chunks_.push_back(std::move(framed));
  if (last) stream_done_ = true;
  // With a write in flight the chunk just waits; on_written() picks it up.
  if (!writing_) next_chunks();
}

void Connection::next_chunks() {
  // An empty queue ends the stream only if the last chunk was queued; otherwise the connection
  // rests with no deadline until the next one.
  if (chunks_.empty()) {
    if (stream_done_) {
      core_->counters.replies.fetch_add(1);
      close_now();
    }
    return;
  }
  head_.clear();
  // Joins everything waiting into one write: chunks of 100, 200 and 50 bytes go out as 350, and
  // batch_bytes_ later takes 350 off `pending`.
  for (auto& c : chunks_) head_ += c;
  chunks_.clear();
  batch_bytes_ = head_.size();
  body_ = {};
  written_ = 0;
  writing_ = true;
  arm(core_->opt.write_timeout_s);
  write_out();
}

void Connection::write_out() {
  // Head and body in one gathered write; a zero-size buffer costs nothing.
  std::array<asio::const_buffer, 2> bufs;
  // For a head of 200 and a body of 5000 bytes: after 150 written, 50 of the head and the whole
  // body remain; after 1200, the body continues at offset 1000.
  if (written_ < head_.size()) {
    bufs[0] = asio::buffer(head_.data() + written_, head_.size() - written_);
    bufs[1] = asio::buffer(body_.data(), body_.size());
  } else {
    const std::size_t off = written_ - head_.size();
    bufs[0] = asio::buffer(body_.data() + off, body_.size() - off);
  }
  ++sends_;
  socket_.async_write_some(bufs,
                           asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                             self->on_written(ec, n);
                           }));
}

void Connection::on_written(error_code ec, std::size_t n) {
  if (ec) return close_now();
  written_ += n;
  if (written_ < head_.size() + body_.size()) return write_out();
  writing_ = false;
  disarm();
  if (streaming_) {
    stream_->pending.fetch_sub(batch_bytes_);
    batch_bytes_ = 0;
    // A large batch's room is not kept while the stream idles.
    if (head_.capacity() > kKeptStreamBytes) std::string().swap(head_);
    stream_->notify();
    return next_chunks();
  }
  after_reply();
}

void Connection::after_reply() {
  auto& c = core_->counters;
  c.replies.fetch_add(1);
  if (head_.size() + body_.size() <= Transport::kSmallReply) {
    c.small_replies.fetch_add(1);
    c.small_reply_sends.fetch_add(static_cast<std::uint64_t>(sends_));
  }
  // The body may be let go only now that its last byte is written.
  body_owner_.reset();
  body_store_.clear();
  body_ = {};
  if (!keep_alive_) return linger_close();
  read_next();
}

// Ends a connection after its last reply: the client still sending (a body
// refused unread) would otherwise get a reset that can discard the reply.
void Connection::linger_close() {
  error_code ignored;
  // Closes just the sending side, so the client sees the end of the reply while its own bytes are
  // still read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(kLingerSeconds);
  drain();
}

void Connection::drain() {
  socket_.async_read_some(asio::buffer(peer_scratch_),
                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                            // Counts discarded bytes and is never reset, as the connection takes
                            // no more requests.
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return self->close_now();
                            self->drain();
                          }));
}

}  // namespace camhttp
