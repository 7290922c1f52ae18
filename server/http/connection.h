// One accepted connection: reads requests one after the other (pipelined
// ones stay in the buffer for the next turn), hands each to a worker, writes
// the reply, and enforces the time-outs with one deadline timer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core.h"

namespace camhttp {

using tcp = boost::asio::ip::tcp;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Core> core, tcp::socket socket, std::string address, int port);
  ~Connection();

  void start();
  // Closes the socket (from any thread).
  void close();

  // Used by the stream sink (on the strand).
  void queue_chunk(std::string framed, bool last);

 private:
  friend class Sink;

  void read_next();
  void read_request();
  void on_header(boost::system::error_code ec);
  void read_body();
  void on_request(boost::system::error_code ec);
  void dispatch(Request req, bool keep_alive, bool head);
  void send(Reply reply);
  void offload(std::function<Reply()> work);
  void defer(std::function<void(Completion)> start);
  void start_stream(Reply reply);
  void write_out();
  void on_written(boost::system::error_code ec, std::size_t n);
  void after_reply();
  void fail(int status, std::string_view message);
  void arm(double seconds);
  void disarm();
  void close_now();
  void linger_close();
  void drain();
  void watch_peer();
  void next_chunks();
  static void run_blocking_producer(std::shared_ptr<Core> core, std::function<void(StreamSink&)> produce,
                                    std::shared_ptr<PushSink> sink, std::shared_ptr<struct StreamState> state);

  std::shared_ptr<Core> core_;
  boost::asio::any_io_executor strand_;  // the connection's loop
  tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  std::uint64_t deadline_gen_ = 0;  // a fired wait of an older deadline does nothing
  const std::string address_;
  const int port_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;

  // The reply being written: head, then the body bytes (kept alive by
  // body_owner_ or body_store_).
  std::string head_;
  std::string body_store_;
  std::shared_ptr<const void> body_owner_;
  std::string_view body_;
  std::size_t written_ = 0;
  int sends_ = 0;
  bool keep_alive_ = true;
  bool head_only_ = false;

  // Streaming: chunks waiting while a write is in flight.
  bool streaming_ = false;
  bool writing_ = false;
  bool stream_done_ = false;  // the last chunk is queued
  std::deque<std::string> chunks_;
  std::size_t batch_bytes_ = 0;  // stream bytes of the write in flight
  std::shared_ptr<struct StreamState> stream_;
  std::array<char, 512> peer_scratch_{};
  std::size_t drained_ = 0;
  bool closed_ = false;
};

}  // namespace camhttp
