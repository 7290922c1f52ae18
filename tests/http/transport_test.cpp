// The HTTP transport on loopback with small handlers: framing, limits,
// caps, time-outs, long polls and streams.
#include "transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "loopback_client.h"

namespace camhttp {
namespace {

using namespace std::chrono_literals;

// Polls `cond` for up to five seconds (counters are updated right after a
// reply has left, which may be after the client has read it).
template <class F>
bool eventually(F cond) {
  // The loop sleeps for up to 500 x 10 ms. The check after it covers a condition that came true
  // during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

Reply text_reply(std::string body) {
  Reply r;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

// A transport on a free loopback port whose handler echoes the path, the
// query and the body unless the test installs its own.
class TransportTest : public ::testing::Test {
 protected:
  // An empty handler selects the echo below, which is also the one place where `calls` is counted.
  // Port 0 lets the system choose a free port, which client() then asks the server for. The ASSERT
  // leaves just this helper when the bind fails, not the test that called it.
  void start(TransportOptions opt = {}, RequestHandler h = {}) {
    if (!h)
      h = [this](const Request& req) {
        calls.fetch_add(1);
        std::string q;
        // The pairs end in ';' and the separating spaces are written even when a part is empty.
        // GET /p/0 without query or body therefore gives "GET /p/0" and two spaces, which the
        // expected strings below include.
        for (const auto& [k, v] : req.query) q += k + "=" + v + ";";
        return text_reply(req.method + " " + req.path + " " + q + " " + req.body);
      };
    server = std::make_unique<Transport>(std::move(h), opt);
    std::string err;
    ASSERT_GT(server->bind("127.0.0.1", 0, &err), 0) << err;
    server->start();
  }
  // `source` chooses the local address to connect from. Any 127.x.x.x address works on loopback on
  // Linux, so one machine can play several clients to the per-address cap. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  LoopbackClient client(const std::string& source = {}) {
    LoopbackClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", server->port(), source));
    return c;
  }
  // This runs after the test body has ended, when its locals are gone. A handler that captured
  // locals by reference must have no request left to serve by then. A test may have stopped the
  // server already, so stop() has to bear a second call.
  void TearDown() override {
    if (server) server->stop();
  }

  // Atomic because the handler adds to it outside the test's thread while the test reads it.
  std::atomic<int> calls{0};
  std::unique_ptr<Transport> server;
};

TEST_F(TransportTest, SmallRepliesOnOneKeepAliveConnectionLeaveInOneSendWithNoDelay) {
  start();
  LoopbackClient c = client();
  for (int i = 0; i < 50; ++i) {
    auto r = c.request("GET", "/p/" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /p/" + std::to_string(i) + "  ");
  }
  ASSERT_TRUE(eventually([&] { return server->stats().replies == 50; }));
  const TransportStats s = server->stats();
  EXPECT_EQ(s.accepted, 1u);  // every request on the same connection
  EXPECT_EQ(s.nodelay, s.accepted);
  EXPECT_EQ(s.small_replies, 50u);
  // One send for each small reply means that head and body left together. With two sends per reply
  // this count would be 100 against 50.
  EXPECT_EQ(s.small_reply_sends, s.small_replies);
}

TEST_F(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  LoopbackClient c = client();
  std::string three;
  // The four requests are joined and sent in one go before any reply is read. Replies carry no
  // number of their own, so the echoed paths are what shows the order. The PUT comes last to show
  // that its body is cut off at the right byte behind the earlier requests.
  for (int i = 0; i < 3; ++i) three += c.request_text("GET", "/n/" + std::to_string(i));
  three += c.request_text("PUT", "/n/3", "body", "text/plain");
  ASSERT_TRUE(c.send_raw(three));
  for (int i = 0; i < 3; ++i) {
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ(r->body, "GET /n/" + std::to_string(i) + "  ");
  }
  auto last = c.read_reply(5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "PUT /n/3  body");
}

TEST_F(TransportTest, TargetsAreDecodedAndNulOrBrokenEscapesRefused) {
  start();
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // In the second target %20 and '+' both become spaces, while %26 becomes a '&' inside the value
  // of y. That works only if the query is split at '&' before it is decoded; the other order would
  // end y early. The refused targets hold a NUL, an escape without two hex digits, or no leading
  // slash.
  const Case cases[] = {
      {"/api/CAM1", 200, "GET /api/CAM1  "},
      {"/a%20b?x=1+2&y=%26", 200, "GET /a b x=1 2;y=&; "},
      {"/api/CAM1%00", 400, nullptr},
      {"/api/CAM1%00/properties", 400, nullptr},
      {"/api/x?v=%00", 400, nullptr},
      {"/api/%ZZ", 400, nullptr},
      {"/api/%4", 400, nullptr},
      {"relative", 400, nullptr},
  };
  LoopbackClient c = client();
  for (const auto& k : cases) {
    auto r = c.request("GET", k.target);
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, k.status) << k.target;
    if (k.body) {
      EXPECT_EQ(r->body, k.body) << k.target;
    }
  }
  // The two calls are the two targets that were answered with 200.
  EXPECT_EQ(calls.load(), 2);  // refused targets never reach the handler
}

TEST_F(TransportTest, BodyLimitHoldsForLengthAndChunkedBodies) {
  TransportOptions opt;
  // The limit lies between the two bodies used here: 4096 bytes must be refused whether the length
  // is announced or chunked, and 600 bytes must pass.
  opt.max_body = 1024;
  start(opt);
  const std::string big(4096, 'x');
  {
    LoopbackClient c = client();
    auto r = c.request("PUT", "/v", big, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // Builds a chunked request by hand: the size in hex, the data, and a chunk of size 0 at the end.
  // A piece of 100 bytes is announced as "64". In 4096 bytes there are 40 such pieces and a last
  // one of 96, "60".
  auto chunked = [](const std::string& data, std::size_t piece) {
    std::string t = "PUT /v HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < data.size(); i += piece) {
      const std::string part = data.substr(i, piece);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%zx", part.size());
      t += std::string(hex) + "\r\n" + part + "\r\n";
    }
    return t + "0\r\n\r\n";
  };
  {
    LoopbackClient c = client();
    // No single chunk comes near 1024 bytes, so the limit has to be held against the running
    // total, which passes it in the 11th chunk (1100 bytes). There is no Content-Length that could
    // give the size away earlier.
    ASSERT_TRUE(c.send_raw(chunked(big, 100)));
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    LoopbackClient c = client();
    ASSERT_TRUE(c.send_raw(chunked(std::string(600, 'y'), 100)));
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "PUT /v  " + std::string(600, 'y'));
  }
  // The one call is the 600-byte body; both large ones were refused before the handler ran.
  EXPECT_EQ(calls.load(), 1);
}

// Framing a proxy in front could read otherwise: each such request is
// refused and its connection closed, so the bytes after its head never run
// as a request of their own.
TEST_F(TransportTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* fields;
    int status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: chunked, identity\r\n", 501},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Host: y\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    LoopbackClient conn = client();
    ASSERT_TRUE(conn.send_raw(std::string("POST /first HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n" + smuggled));
    auto r = conn.read_reply(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.closed_by_peer(5s));
  }
  EXPECT_EQ(calls.load(), 0);  // neither the request nor what followed it ran
  // Exactly "chunked", in any case, is read as usual.
  LoopbackClient ok = client();
  ASSERT_TRUE(ok.send_raw("PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto r = ok.read_reply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /c  abc");
}

TEST_F(TransportTest, ExpectContinueGetsTheBodyRead) {
  start();
  LoopbackClient c = client();
  // The head promises three bytes but holds them back, as a client sending Expect may do. A server
  // that waited for the body without answering 100 first would leave both sides waiting.
  ASSERT_TRUE(c.send_raw("PUT /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read_reply(5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send_raw("abc"));
  auto r = c.read_reply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /e  abc");
}

TEST_F(TransportTest, HeadHasNoBodyAndHandlerExceptionsAnswer500) {
  // This handler knows nothing of HEAD and returns the same body for it, so leaving the body out
  // is the transport's work. The length in the head is still that of "twelve bytes", 12.
  start({}, [](const Request& req) -> Reply {
    if (req.path == "/throw") throw std::runtime_error("boom");
    return text_reply("twelve bytes");
  });
  LoopbackClient c = client();
  auto head = c.request("HEAD", "/x");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "12");
  EXPECT_TRUE(head->body.empty());
  auto bad = c.request("GET", "/throw");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  auto after = c.request("GET", "/x");  // the connection goes on
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "twelve bytes");
}

TEST_F(TransportTest, HandlerHeaderValuesCannotSplitTheReply) {
  start({}, [](const Request&) {
    Reply r = text_reply("ok");
    // A line break passed through here would end the X-Echo line and start a second header. CR and
    // LF are each turned into a space, which is why the expected value has two spaces after the
    // 'a' and the rest stays part of the same header.
    r.set_header("X-Echo", "a\r\nSet-Cookie: evil=1");
    return r;
  });
  LoopbackClient c = client();
  auto r = c.request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("set-cookie"), "");
  EXPECT_EQ(r->header("x-echo"), "a  Set-Cookie: evil=1");
}

TEST_F(TransportTest, SharedBodyIsSentInPlaceAndReleasedAfterwards) {
  // The body is 3 MiB, with a pattern in which neighbouring bytes differ, so that missing or
  // shifted parts show in the comparison.
  auto frame = std::make_shared<std::string>(3 << 20, '\0');
  for (std::size_t i = 0; i < frame->size(); ++i) (*frame)[i] = static_cast<char>(i * 7);
  // Watches the buffer without keeping it alive; it expires once the last shared owner has let go.
  std::weak_ptr<std::string> weak = frame;
  start({}, [&frame](const Request& req) {
    if (req.path != "/image") return text_reply("pong");
    Reply r;
    r.content_type = "application/octet-stream";
    // `view` points straight into the buffer and `owner` shares its ownership, so the bytes stay
    // valid while they are being sent, whatever the test does with its own pointer.
    r.owner = frame;
    r.view = *frame;
    return r;
  });
  LoopbackClient c = client();
  auto r = c.request("GET", "/image");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body == *frame);
  // From here on just the server could still hold the buffer. The handler sees the same, now null,
  // pointer, which is harmless for /ping since it is dereferenced for /image alone.
  frame.reset();
  auto again = c.request("GET", "/ping");  // the previous reply is done with
  ASSERT_TRUE(again);
  EXPECT_TRUE(weak.expired());
}

TEST_F(TransportTest, ConnectionsBeyondTheCapsGet503) {
  TransportOptions opt;
  opt.max_connections_per_address = 2;
  opt.max_connections = 3;
  start(opt);
  LoopbackClient a = client(), b = client();
  // An answered request shows that the server has taken the connection in, so a and b are both
  // counted before the third one arrives.
  ASSERT_TRUE(a.request("GET", "/a"));
  ASSERT_TRUE(b.request("GET", "/b"));
  LoopbackClient third = client();
  // Nothing has been sent on this connection: the refusal comes on connecting, without waiting for
  // a request.
  auto refused = third.read_reply(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("too many connections from this address"), std::string::npos);
  LoopbackClient other = client("127.0.0.2");  // another address still gets in
  auto ok = other.request("GET", "/c");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  LoopbackClient fourth = client("127.0.0.3");  // the total cap
  auto full = fourth.read_reply(5s);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->body, R"({"error":"too many connections"})");
  a.close();
  // The slot comes back once the server has seen the close.
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    LoopbackClient again = client();
    auto r = again.request("GET", "/again", {}, {}, {}, 2s);
    admitted = r && r->status == 200;
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(TransportTest, SlowSendersAreCutOffAndDoNotHoldOthersOrTheStop) {
  TransportOptions opt;
  opt.request_timeout_s = 0.5;
  // With a single thread, one slow sender that held it would be enough to keep the normal client
  // below from its answers.
  opt.threads = 1;
  start(opt);
  // Slow clients: each has sent part of a request line and then trickles.
  std::vector<LoopbackClient> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(client("127.0.0." + std::to_string(2 + i % 8)));
    ASSERT_TRUE(slow.back().send_raw("GET /slow HTTP/1.1\r\nHo"));
  }
  LoopbackClient normal = client();
  for (int i = 0; i < 20; ++i) {
    auto r = normal.request("GET", "/fast", {}, {}, {}, 2s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  for (auto& s : slow) {
    // One more byte still does not complete the head, so it must not save the connection. The
    // result is ignored because the server may have closed it already.
    s.send_raw("s");
    EXPECT_TRUE(s.closed_by_peer(10s));
  }
  EXPECT_GE(server->stats().timed_out, 64u);
  // New slow clients stay connected while the server stops: it does not wait for them.
  std::vector<LoopbackClient> more;
  for (int i = 0; i < 16; ++i) {
    more.push_back(client());
    more.back().send_raw("GET / HTTP/1.1\r\n");
  }
  // stop() runs in another thread so that the test can put a limit of ten seconds on it.
  auto stopped = std::async(std::launch::async, [this] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST_F(TransportTest, IdleKeepAliveConnectionsAreClosed) {
  TransportOptions opt;
  // This limit concerns the time between requests: the client has had its whole reply and simply
  // sends nothing more.
  opt.idle_timeout_s = 0.2;
  start(opt);
  LoopbackClient c = client();
  ASSERT_TRUE(c.request("GET", "/"));
  EXPECT_TRUE(c.closed_by_peer(10s));
}

TEST_F(TransportTest, DeferredRepliesDoNotHoldWorkers) {
  std::mutex mx;
  std::vector<Completion> waiting;
  TransportOptions opt;
  opt.threads = 1;
  start(opt, [&](const Request& req) {
    if (req.path != "/wait") return text_reply("quick");
    Reply r;
    // The handler returns at once and the transport hands the completion to `defer`, which just
    // stores it. Twenty waiting polls on one thread leave that thread free; a handler that blocked
    // instead would stop at the first.
    r.defer = [&](Completion done) {
      std::lock_guard<std::mutex> lk(mx);
      waiting.push_back(std::move(done));
    };
    return r;
  });
  std::vector<LoopbackClient> pollers;
  for (int i = 0; i < 20; ++i) {
    pollers.push_back(client());
    // Sent without reading, as request() would wait for a reply that comes only after the
    // completions are called.
    ASSERT_TRUE(pollers.back().send_raw(pollers.back().request_text("GET", "/wait")));
  }
  LoopbackClient quick = client();
  auto r = quick.request("GET", "/q");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quick");
  // Every long poll is parked; answer them all now.
  for (int i = 0; i < 200; ++i) {
    {
      // The lock is held for the check alone and not during the sleep, so that `defer` can add
      // further completions between two looks.
      std::lock_guard<std::mutex> lk(mx);
      if (waiting.size() == pollers.size()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lk(mx);
    ASSERT_EQ(waiting.size(), pollers.size());
    for (auto& done : waiting) done(text_reply("new image"));
    // A second call has no effect. If it sent anything, the next request on that connection would
    // read this text instead of "quick".
    for (auto& done : waiting) done(text_reply("second call ignored"));
    waiting.clear();
  }
  for (auto& p : pollers) {
    auto got = p.read_reply(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "new image");
    auto next = p.request("GET", "/q");  // keep-alive goes on after a deferred reply
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "quick");
  }
}

TEST_F(TransportTest, StreamsDeliverChunksAndNoticeTheClientLeaving) {
  // Carries the sink from the server's side to the test. A promise takes a value once, so the test
  // may ask for /events a single time.
  std::promise<std::shared_ptr<PushSink>> sink_promise;
  start({}, [&](const Request& req) {
    if (req.path != "/events") return text_reply("plain");
    Reply r;
    r.content_type = "text/event-stream";
    r.push = [&](std::shared_ptr<PushSink> sink) { sink_promise.set_value(std::move(sink)); };
    return r;
  });
  LoopbackClient c = client();
  ASSERT_TRUE(c.send_raw(c.request_text("GET", "/events")));
  auto sink = sink_promise.get_future().get();
  ASSERT_TRUE(sink->write("data: one\n\n"));
  ASSERT_TRUE(sink->write("data: two\n\n"));
  // Closing ends the reply, which lets read_reply() return the two chunks joined as one body.
  // Writes after it return false.
  sink->close();
  auto r = c.read_reply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_EQ(r->body, "data: one\n\ndata: two\n\n");
  EXPECT_FALSE(sink->write("late"));
}

// HEAD on a stream's route gets the stream's head only: the producer never
// runs, and the connection serves the next request.
TEST_F(TransportTest, HeadOfAStreamIsTheHeadAlone) {
  std::atomic<int> pushed{0}, streamed{0};
  start({}, [&](const Request& req) {
    Reply r;
    r.content_type = "text/event-stream";
    if (req.path == "/push")
      r.push = [&](std::shared_ptr<PushSink>) { pushed.fetch_add(1); };
    else
      r.stream = [&](StreamSink&) { streamed.fetch_add(1); };
    return r;
  });
  LoopbackClient c = client();
  for (const char* path : {"/push", "/stream"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send_raw(c.request_text("HEAD", path)));
    auto r = c.read_reply(5s, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    EXPECT_TRUE(r->body.empty());
  }
  EXPECT_EQ(pushed.load(), 0);
  EXPECT_EQ(streamed.load(), 0);
  EXPECT_FALSE(c.closed_by_peer(200ms));  // kept alive
}

TEST_F(TransportTest, StreamSinkSeesTheClientGoneAndTheQueueLimit) {
  std::promise<std::shared_ptr<PushSink>> sink_promise;
  TransportOptions opt;
  opt.stream_queue_bytes = 64 * 1024;
  start(opt, [&](const Request&) {
    Reply r;
    r.push = [&](std::shared_ptr<PushSink> sink) { sink_promise.set_value(std::move(sink)); };
    return r;
  });
  LoopbackClient c = client();
  ASSERT_TRUE(c.send_raw(c.request_text("GET", "/events")));
  auto sink = sink_promise.get_future().get();
  // The client reads nothing: the queue fills and further chunks are refused.
  bool refused = false;
  // Chunks of 1 KiB, up to about 10 MB in all. The queue limit is 64 KiB, but the socket buffers
  // of the system take up data first, so the count at which a write is refused is not fixed.
  for (int i = 0; i < 10000 && !refused; ++i) refused = !sink->write(std::string(1024, 'e'));
  EXPECT_TRUE(refused);
  // A full queue refuses the chunk but leaves the stream open, so a false from write() does not by
  // itself mean that the client has left.
  EXPECT_TRUE(sink->open());
  c.close();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // The server learns of the close on its own side a little later, hence the polling for up to
    // five seconds.
    gone = !sink->open();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// The long polls and streams a transport parked, for their owner to let go.
struct Parked {
  std::mutex mx;
  std::vector<Completion> polls;
  std::vector<std::shared_ptr<PushSink>> sinks;
};

// A transport whose handler parks /wait and /events in `parked` and holds
// `token` for as long as the handler lives.
std::unique_ptr<Transport> parking_transport(Parked& parked, std::shared_ptr<int> token) {
  TransportOptions opt;
  opt.threads = 2;
  return std::make_unique<Transport>(
      [&parked, token](const Request& req) {
        Reply r;
        if (req.path == "/wait") {
          r.defer = [&](Completion done) {
            std::lock_guard<std::mutex> lk(parked.mx);
            parked.polls.push_back(std::move(done));
          };
        } else if (req.path == "/events") {
          r.push = [&](std::shared_ptr<PushSink> sink) {
            std::lock_guard<std::mutex> lk(parked.mx);
            parked.sinks.push_back(std::move(sink));
          };
        } else {
          r = text_reply("reply " + std::to_string(*token));
        }
        return r;
      },
      opt);
}

// Keep-alive clients that pipeline reads and writes without pause, and a
// feeder of the parked streams, until `quit`.
std::vector<std::thread> start_traffic(int port, Parked& parked, std::atomic<bool>& quit) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&quit, port, i] {
      LoopbackClient c;
      if (!c.connect("127.0.0.1", port)) return;
      const std::string method = i % 3 == 2 ? "PUT" : "GET";
      std::string burst;
      for (int k = 0; k < 8; ++k) burst += c.request_text(method, "/p", method == "PUT" ? "1" : "", "text/plain");
      while (!quit && c.send_raw(burst))
        for (int k = 0; k < 8; ++k)
          if (!c.read_reply(2s)) return;
    });
  clients.emplace_back([&quit, &parked] {
    while (!quit) {
      {
        std::lock_guard<std::mutex> lk(parked.mx);
        for (auto& s : parked.sinks) s->write("data: x\n\n");
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  return clients;
}

// One stop amid traffic; `outlived` when the handler survived it.
void stop_amid_traffic(int round, bool& outlived) {
  Parked parked;
  auto token = std::make_shared<int>(round);
  std::weak_ptr<int> alive = token;
  auto server = parking_transport(parked, token);
  token.reset();
  std::string err;
  ASSERT_GT(server->bind("127.0.0.1", 0, &err), 0) << err;
  server->start();
  const int port = server->port();

  // Connections left open at the stop: a stream (fed from outside the
  // loops below), a long poll, an idle one, one in the middle of a request.
  std::vector<LoopbackClient> open(4);
  for (auto& c : open) ASSERT_TRUE(c.connect("127.0.0.1", port));
  ASSERT_TRUE(open[0].send_raw(open[0].request_text("GET", "/events")));
  ASSERT_TRUE(open[1].send_raw(open[1].request_text("GET", "/wait")));
  ASSERT_TRUE(open[3].send_raw("GET /half HTTP/1.1\r\nHo"));

  std::atomic<bool> quit{false};
  std::vector<std::thread> clients = start_traffic(port, parked, quit);
  std::this_thread::sleep_for(std::chrono::milliseconds(20 + 5 * (round % 4)));
  server->stop();
  quit = true;
  for (auto& t : clients) t.join();
  {
    // Their owners let the parked replies go (as the services do at their stop).
    std::lock_guard<std::mutex> lk(parked.mx);
    for (auto& done : parked.polls) done(text_reply("late"));
    parked.polls.clear();
    parked.sinks.clear();
  }
  server.reset();
  outlived = !alive.expired();
}

// A stop in the middle of traffic leaves nothing behind: once the transport
// is gone and the owners of parked long polls and streams have let them go,
// the handler (held by the transport's shared state) is destroyed too. A
// wait still armed on a closed connection would keep that state, its event
// loops and the connection alive for good (a leak at the process's exit).
TEST(TransportStop, NothingOutlivesAStopAmidTraffic) {
  constexpr int kRounds = 12;
  int outlived = 0;
  for (int round = 0; round < kRounds; ++round) {
    bool survived = false;
    stop_amid_traffic(round, survived);
    ASSERT_FALSE(HasFatalFailure());
    outlived += survived;
  }
  EXPECT_EQ(outlived, 0) << "of " << kRounds << " stops";
}

}  // namespace
}  // namespace camhttp
