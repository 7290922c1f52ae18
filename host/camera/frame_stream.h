// The frame-stream consumer of a camera location's frame pipeline: its own
// thread takes frames from a bounded queue and sends each as a multipart
// ZeroMQ message (JSON header, raw pixels sent without a copy from the pooled
// frame), framed by series-start and series-end messages around each run.
// Sending never blocks: a frame that meets a full high-water mark is counted
// as lost. Off until STREAM.ENDPOINT names an endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "frame_pipeline.h"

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
inline constexpr int stream_format_version = 1;

// Whether `endpoint` is one the stream may bind: tcp://HOST:PORT, ipc://PATH
// or inproc://NAME; false with a reason. Hosts beyond loopback need `remote`.
bool check_stream_endpoint(std::string_view endpoint, bool remote, std::string* error);
bool check_stream_pattern(std::string_view pattern, std::string* error);

// Message texts of the wire format (see docs/stream.md).
std::string stream_frame_header(const Frame& f);
std::string stream_series_start(const std::string& location, std::uint64_t run, std::int64_t start_utc_us);
std::string stream_series_end(const std::string& location, std::uint64_t run, std::uint64_t sent,
                              std::uint64_t lost, std::uint64_t expected);

class FrameStreamStage {
 public:
  FrameStreamStage(bcam_base* cam, FramePipeline* pipeline, std::size_t queue_capacity);
  ~FrameStreamStage();
  FrameStreamStage(const FrameStreamStage&) = delete;
  FrameStreamStage& operator=(const FrameStreamStage&) = delete;

  // Follows the location's STREAM.* properties: starts the thread and joins
  // the pipeline once an endpoint is set. Cheap; called for each frame.
  void follow_config();
  void stop();

  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t lost() const { return lost_hwm_.load() + queue_->lost(); }
  // Whether the socket is bound to the configured endpoint.
  bool bound() const { return bound_.load(); }
  // Frames sent as a copy because the stream held its share of the pool.
  std::uint64_t copied() const { return copied_.load(); }
  // Waits until every queued frame is sent or counted lost; false on time-out.
  bool wait_idle(std::int64_t timeout_ms) { return queue_->wait_idle(timeout_ms); }

 private:
  struct Socket;
  void run();
  void apply(const StreamConfig& c);
  void send_frame(const std::shared_ptr<const Frame>& f);
  void open_series(const Frame& f);
  void end_series();
  bool send_text(const std::string& text);
  void show_counters();
  bool zero_copy_ok() const;

  bcam_base* cam_;
  FramePipeline* pipeline_;
  std::shared_ptr<FrameQueue> queue_;
  std::mutex thread_mx_;
  std::thread thread_;
  bool stopped_ = false;  // guarded by thread_mx_
  bool joined_ = false;   // queue added to the pipeline; guarded by thread_mx_
  std::atomic<std::uint64_t> sent_{0}, lost_hwm_{0};
  std::atomic<bool> bound_{false};
  std::atomic<std::uint64_t> copied_{0};
  // Pooled frames ZeroMQ still holds (shared with the messages' release).
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);

  // Stream thread only.
  std::unique_ptr<Socket> socket_;
  StreamConfig applied_;
  bool in_series_ = false;
  std::uint64_t series_run_ = 0, series_sent_ = 0, series_lost_base_ = 0, series_last_index_ = 0;
  std::string series_location_;
};

}  // namespace varox::detail
