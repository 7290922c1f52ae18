// The frame-stream consumer of a camera location's frame pipeline: its own
// thread takes frames from a bounded queue and sends each as a multipart
// ZeroMQ message (JSON header, raw pixels sent without a copy from the pooled
// frame), framed by series-start and series-end messages around each run.
// Sending never blocks: a frame that meets a full high-water mark, or that
// would make the frames its peers hold exceed the stream's memory budget, is
// counted as lost. Off until STREAM.ENDPOINT names an endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "consumer_thread.h"
#include "frame_pipeline.h"
#include "stats_header.h"

class bcam_base;

namespace varox::detail {

// The stream's settings as the location's properties hold them.
struct StreamConfig {
  std::string endpoint;  // "" = off
  std::string pattern = "push";
  int hwm = 0;           // <= 0: the default
  bool remote = false;   // binding beyond loopback allowed
  bool operator==(const StreamConfig&) const = default;
};

inline constexpr int stream_default_hwm = 1000;
inline constexpr int stream_max_hwm = 10000;
// The high-water mark in force for a STREAM.HWM value.
int stream_hwm_in_force(int hwm);
inline constexpr int stream_format_version = 1;
// Frames whose data part is compressed (their header names the codec) carry
// this version, so a consumer of version 1 refuses them instead of misreading
// them; every other message keeps version 1.
inline constexpr int stream_compressed_format_version = 2;

// Whether `endpoint` is one the stream may bind: tcp://HOST:PORT, ipc://PATH
// or inproc://NAME; false with a reason. Hosts beyond loopback need `remote`.
bool check_stream_endpoint(std::string_view endpoint, bool remote, std::string* error);
bool check_stream_pattern(std::string_view pattern, std::string* error);
// STREAM.CODEC: "none" (raw pixels) or "blosc" (bit-shuffled LZ4 in a Blosc buffer).
bool check_stream_codec(std::string_view codec, std::string* error);

// Message texts of the wire format (see docs/stream.md). `statistics`: the
// frame's statistics as JSON (FrameStatsJson), "" for none.
std::string stream_frame_header(const Frame& f, std::string_view codec = "none", std::string_view statistics = {});
std::string stream_series_start(const std::string& location, std::uint64_t run, std::int64_t start_utc_us);
std::string stream_series_end(const std::string& location, std::uint64_t run, std::uint64_t sent,
                              std::uint64_t lost, std::uint64_t expected);

class FrameStreamStage {
 public:
  // The stream's memory budget: a quarter for its queue, the rest for frames
  // its peers still hold (queued by ZeroMQ up to the high-water mark).
  FrameStreamStage(bcam_base* cam, FramePipeline* pipeline, std::size_t max_bytes);
  ~FrameStreamStage();
  FrameStreamStage(const FrameStreamStage&) = delete;
  FrameStreamStage& operator=(const FrameStreamStage&) = delete;

  // Follows the location's STREAM.* properties: starts the thread and joins
  // the pipeline once an endpoint is set. Cheap; called for each frame.
  void follow_config();
  void stop();
  // Whether the stream is switched on (STREAM.ENDPOINT set).
  bool on() const;
  void set_max_bytes(std::size_t n);
  // Bytes of frames ZeroMQ holds for the peers (not yet sent).
  std::size_t bytes_held_by_peers() const { return in_flight_->bytes.load(); }

  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t lost() const { return lost_hwm_.load() + queue_->lost(); }
  // Peers disconnected for subscribing past the bound.
  std::uint64_t refused_peers() const { return refused_.load(); }
  // Whether the socket is bound to the configured endpoint.
  bool bound() const { return bound_.load(); }
  // Waits until every queued frame is sent or counted lost; false on time-out.
  bool wait_idle(std::int64_t timeout_ms) { return queue_->wait_idle(timeout_ms); }

 private:
  struct Socket;
  void round();
  void take(std::shared_ptr<const Frame> f);
  void idle();
  void end();
  void apply(const StreamConfig& c);
  bool send_frame(const std::shared_ptr<const Frame>& f);  // false: lost
  bool send_compressed(const Frame& f);                    // false: lost
  void open_series(const Frame& f);
  void end_series();
  bool send_text(const std::string& text);
  void show_counters();
  bool room_for(std::size_t cost) const;
  void poll_peers();

  bcam_base* cam_;
  FramePipeline* pipeline_;
  std::shared_ptr<FrameQueue> queue_;
  std::mutex thread_mx_;
  bool stopped_ = false;  // guarded by thread_mx_
  bool joined_ = false;   // queue added to the pipeline; guarded by thread_mx_
  std::atomic<bool> joined_now_{false};  // joined_, readable without the lock
  // STREAM.ENDPOINT's store count and whether it is set, as on() read them last.
  static constexpr std::uint64_t kNotSeen = ~std::uint64_t{0};
  mutable std::atomic<std::uint64_t> on_seen_{kNotSeen};
  std::atomic<std::uint64_t> sent_{0}, lost_hwm_{0};
  std::atomic<bool> bound_{false};
  // Pooled frames ZeroMQ still holds (shared with the messages' release).
  struct Held {
    std::atomic<int> frames{0};
    std::atomic<std::size_t> bytes{0};
  };
  std::shared_ptr<Held> in_flight_ = std::make_shared<Held>();
  std::atomic<std::size_t> peer_bytes_max_;
  std::atomic<std::uint64_t> refused_{0};
  std::uint64_t refused_seen_ = 0;  // of the socket in use; stream thread only

  // Stream thread only.
  std::unique_ptr<Socket> socket_;
  FrameStatsJson statistics_;
  StreamConfig applied_;
  bool in_series_ = false;
  std::uint64_t series_run_ = 0, series_sent_ = 0, series_lost_base_ = 0, series_last_index_ = 0;
  std::string series_location_;

  ConsumerThread thread_;  // last: it ends before what it uses goes
};

}  // namespace varox::detail
