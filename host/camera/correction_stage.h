// The correction stage of a camera location: one thread that corrects the
// frames handed over for the consumers that take corrected ones (CORR.USE:
// the file writer, the stream, the live view; the statistics correct their
// own on their thread) and adds frames to a dark or flat being taken, so
// that the thread handing frames over never does. Its queue is bounded in
// bytes: a frame that finds it full is skipped (CORR.SKIPPED) and lost to
// the consumers it was for; the camera never waits. Frames for consumers
// that take raw ones go to them as they are.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "correction.h"
#include "varox/bcam_base.h"

namespace varox::detail {

class CorrectionStage {
 public:
  CorrectionStage(bcam_base* cam, bcam_base::Services* s, std::size_t max_bytes);
  ~CorrectionStage();
  CorrectionStage(const CorrectionStage&) = delete;
  CorrectionStage& operator=(const CorrectionStage&) = delete;

  CorrectionImages& images() { return images_; }
  // A dark or flat field is being taken: it wants every frame. Any thread.
  bool taking() const { return images_.taking(); }
  // Whether a frame of route `r` goes to its file writer and stream through
  // this stage: one of them takes corrected frames, or frames for them are
  // still here (the later ones keep their order).
  bool delivers(const FrameRoute& r, const CorrectionUse& use) const;
  // Queues the raw frame to be delivered from here; false (counted as
  // skipped) when the queue is full or the stage stopped. Hand-over thread.
  bool submit(std::shared_ptr<const Frame> raw, const FrameRoute& r, const CorrectionUse& use);
  // Queues a frame delivered raw already, for a dark or flat being taken
  // (counted as skipped when there is no room: the take waits for the next).
  void submit_take(std::shared_ptr<const Frame> raw);
  // Output thread: when the live view takes corrected images, the image is
  // corrected and published by this stage (true); an image still waiting
  // for it is replaced (counted in LIVE.SKIPPED).
  // `frame` is the pipeline frame whose pixels it shows, if any.
  bool submit_live(std::shared_ptr<LatestImage>* img, std::shared_ptr<const Frame> frame);
  // Frames of `run` are still here for the writer or the stream.
  bool holds_run(std::uint64_t run) const;
  // Waits until nothing is queued or in work; false on time-out (clock time).
  bool wait_idle(std::int64_t timeout_ms);
  // Delivers what is queued, then ends the thread.
  void stop();
  void set_max_bytes(std::size_t n);
  std::uint64_t skipped() const;
  // Tests: the thread holds the frame it took until released (or stopped).
  std::atomic<bool> hold{false};

 private:
  struct Item {
    std::shared_ptr<const Frame> raw;
    FrameRoute route;
    bool files = false, stream = false;  // corrected for them
    bool deliver = false;                // to the writer and stream from here (else only for a take)
    std::size_t cost = 0;
  };
  struct Live {
    std::shared_ptr<LatestImage> image;
    std::shared_ptr<const Frame> frame;
  };
  bool start_locked();
  bool queue(Item it);
  void run();
  void process(const Item& it);
  void process_live(Live live);
  void count_skipped();

  bcam_base* cam_;
  bcam_base::Services* s_;
  CorrectionImages images_;

  mutable std::mutex mx_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Item> q_;
  Live live_;  // the newest live image to correct
  std::size_t max_bytes_, bytes_ = 0;
  bool in_work_ = false, closed_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> pending_{0};  // frames to deliver queued or in work (read without the lock)
  std::uint64_t skipped_ = 0;
  std::uint64_t work_run_ = 0;  // of the frame in work
  std::thread thread_;

  // Stage thread only: the raw frame corrected last and its copy, which the
  // live image of the same frame shares.
  std::weak_ptr<const Frame> last_raw_;
  std::shared_ptr<const Frame> last_corrected_;
  std::shared_ptr<const CorrectionSetup> last_setup_;
};

}  // namespace varox::detail
