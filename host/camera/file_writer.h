// The file-writer consumer of a camera location's frame pipeline: its own
// thread takes frames from its bounded queue and writes them through the
// writer of the run's FILE.FORMAT. Failures are counted per frame and
// reported with one line per episode; writing resumes by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "consumer_thread.h"
#include "frame_pipeline.h"
#include "image_writer.h"

class bcam_base;

namespace varox::detail {

class FileWriterStage {
 public:
  // The queue holds at most `max_bytes` of frames (see frame_cost()).
  FileWriterStage(bcam_base* cam, std::size_t max_bytes);
  ~FileWriterStage();
  FileWriterStage(const FileWriterStage&) = delete;
  FileWriterStage& operator=(const FileWriterStage&) = delete;

  // Queues the frame (starting the thread on first use); false when the queue
  // is full or the stage stopped (the frame is counted as dropped).
  bool submit(std::shared_ptr<const Frame> f);
  // Counts a frame of `run` meant for files that the pipeline had no frame
  // for (the queue counts its own), for the run's counts in its files.
  void count_drop(std::uint64_t run);
  // Waits until every queued frame is written or failed; false on time-out.
  bool wait_idle(std::int64_t timeout_ms);
  void stop();

  std::uint64_t written() const { return written_.load(); }
  std::uint64_t errors() const { return errors_.load(); }
  std::uint64_t dropped() const { return queue_->lost(); }
  std::size_t depth() const { return queue_->depth(); }
  void set_max_bytes(std::size_t n) { queue_->set_max_bytes(n); }
  std::string last_file() const;

  // Test switch: each frame takes at least this long to write (clock time).
  std::atomic<std::int64_t> slowdown_us{0};

 private:
  void idle();
  void write_one(const Frame& f);
  void flush();
  void close_series();
  // Counts what a writer call did; `closed` when it ended the run's series.
  void account(const WriteResult& r, bool closed = false);
  void report(const WriteResult& r);
  void show_counters();
  RunCounts series_counts() const;

  bcam_base* cam_;
  std::shared_ptr<FrameQueue> queue_;
  std::atomic<std::uint64_t> written_{0}, errors_{0};
  mutable std::mutex last_mx_;
  std::string last_file_;
  // Frames meant for files but dropped, by run (the last few runs).
  mutable std::mutex drops_mx_;
  std::map<std::uint64_t, std::uint64_t> drops_;

  // Writer thread only. The run's counts so far, for the ends of its files.
  std::uint64_t series_written_ = 0, series_errors_ = 0;
  std::unique_ptr<ImageWriter> writer_;
  std::uint64_t series_run_ = 0;
  std::string series_template_;
  bool failing_ = false;
  std::uint64_t failed_in_episode_ = 0;

  ConsumerThread thread_;  // last: it ends before what it uses goes
};

}  // namespace varox::detail
