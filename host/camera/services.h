// Host-side state of one camera location: ready flag and event numbers, the
// output thread and the newest published image, the calibration store,
// recovery, and the files written last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer_bank.h"
#include "correction_stage.h"
#include "file_writer.h"
#include "frame_meta.h"
#include "frame_pipeline.h"
#include "frame_stream.h"
#include "pool.h"
#include "stats_stage.h"
#include "varox/bcam_base.h"

struct bcam_base::Services {
  explicit Services(bcam_base* c)
      : cam(c),
        pipeline(varox::detail::default_frame_memory),
        writer(c, varox::detail::default_frame_memory / 2),
        stream(c, &pipeline, varox::detail::default_frame_memory / 2),
        correction(c, this, varox::detail::default_frame_memory / 16),
        stats(c, varox::detail::default_frame_memory / 16, &correction.images()) {}

  bcam_base* cam;
  std::atomic<bool> closing{false};  // stop_services() ran: no thread starts any more

  // ---- ready flag, event numbers, consumers ----
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> event{0};
  std::atomic<bool> external_ready{true};
  std::atomic<std::uint64_t> usr1{0};

  // Description of the image being read out and of the one handed over but
  // not yet taken by the output thread. Guarded by cam->output_mutex.
  struct FrameInfo {
    std::uint32_t frame = 0;
    // Set by camera_set_ev_num() without the lock, after the ready flag took
    // the description under it: the output thread reads a description only
    // once its image was handed over (later, under the lock), or the one the
    // ready flag kept aside for the image handed over before.
    std::atomic<std::uint64_t> event{0};
    std::int64_t time_us = 0;
    FrameInfo() = default;
    FrameInfo(std::uint32_t f, std::uint64_t e, std::int64_t t) : frame(f), event(e), time_us(t) {}
    FrameInfo(const FrameInfo& o)
        : frame(o.frame), event(o.event.load(std::memory_order_relaxed)), time_us(o.time_us) {}
    FrameInfo& operator=(const FrameInfo& o) {
      frame = o.frame;
      event.store(o.event.load(std::memory_order_relaxed), std::memory_order_relaxed);
      time_us = o.time_us;
      return *this;
    }
  };
  FrameInfo pending{}, handed{};
  bool handed_valid = false;
  // Where a frame handed to the file service goes, decided at the hand-over.
  using Route = varox::detail::FrameRoute;
  // The pipeline frame of the image handed to the file service while the
  // output thread waited, its pixels still to come: a camera class hands the
  // output thread that same image next, and the output thread copies it into
  // this frame (the readout goes on meanwhile), hands the frame to its
  // consumers and shows it in the live view, one copy for all of them. Lost
  // to its consumers (counted) when the output thread is handed another image
  // or stops first, or the file service is handed the next image first.
  // Guarded by cam->output_mutex, as is `handoffs_open`.
  struct Unfilled {
    std::shared_ptr<varox::Frame> frame;
    Route route;
  };
  Unfilled unfilled;
  // Frames deferred and not yet with their consumers: changed under the
  // lock, readable without it (a run is not over for its consumers while a
  // frame of it is still on its way to them).
  std::atomic<int> handoffs_open{0};
  std::condition_variable handoffs_cv;  // handoffs_open went down
  // Frames filled on the camera class's thread while one was deferred: they
  // go to the consumers after it, so that frames keep their order.
  std::vector<std::pair<std::shared_ptr<const varox::Frame>, Route>> after_unfilled;
  std::atomic<std::uint64_t> handoff_run{0};  // the run of the frame deferred last

  // ---- output thread ----
  std::mutex thread_mx;           // start/stop of the threads below
  std::thread output_thread;
  std::atomic<bool> output_alive{false};
  bool output_stop = false;       // guarded by cam->output_mutex
  std::mutex hooks_mx;            // held while the output thread calls into the camera class
  bool hooks_enabled = true;      // guarded by hooks_mx

  // ---- newest published image ----
  // Published images are immutable once shared; readers hold them as long as
  // they need, and they return to the pool when the last reader lets go.
  static constexpr std::size_t image_pool_size = 16;
  // An image back in the pool lets go of the frame it shared.
  static void recycle_image(varox::LatestImage& img) {
    img.pixels.release();
    img.corrected = false;
    img.correction.clear();
  }
  varox::detail::Pool<varox::LatestImage> image_pool{image_pool_size, recycle_image};
  mutable std::mutex img_mx;
  mutable std::condition_variable img_cv;
  std::shared_ptr<const varox::LatestImage> latest;  // guarded by img_mx; null before the first
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint64_t> live_skipped{0};  // handed-over images not published (all pool images held)
  // Spares for the output buffer, which the output thread lends to the frame
  // or image of the pixels it holds (their size follows the buffers; the
  // budget the frame pool's, see run_output_thread()).
  varox::detail::BufferBank output_spares{varox::detail::default_frame_memory + varox::detail::default_frame_memory / 8};

  // ---- calibration store ----
  mutable std::mutex calib_mx;
  std::shared_ptr<const varox::CalibImage> calib;  // guarded by calib_mx
  std::atomic<bool> calib_present{false};
  std::atomic<bool> calib_dirty{false};            // a new image waits to be stored
  std::atomic<std::uint64_t> calib_load_gen{0};    // data-directory generation of the last load attempt + 1

  // ---- recovery ----
  std::mutex recovery_mx;  // one bring-up attempt at a time
  std::atomic<bool> want_online{false};
  std::atomic<bool> down_tracked{false};
  std::atomic<std::int64_t> last_attempt_us{0};
  std::atomic<std::uint64_t> attempts{0};
  std::thread recovery_thread;
  std::atomic<bool> recovery_alive{false};
  std::mutex recovery_wait_mx;
  std::condition_variable recovery_cv;
  bool recovery_stop = false;  // guarded by recovery_wait_mx

  // ---- frame pipeline ----
  // Every frame the camera class hands over goes into one pool frame, to the
  // file writer when it is to be written and to every other consumer of the
  // pipeline. The memory budget (Server::frame_memory()) is split: half for
  // the writer's queue, half for the stream; the pool holds both and a little
  // more for the frame being filled.
  varox::detail::FramePipeline pipeline;
  varox::detail::FileWriterStage writer;
  varox::detail::FrameStreamStage stream;
  varox::detail::CorrectionStage correction;  // corrected frames for the writer, stream and live view
  varox::detail::FrameStatsStage stats;       // its queue from the pool's reserve beyond the two halves
  std::atomic<std::size_t> budget_applied{varox::detail::default_frame_memory};
  std::atomic<std::size_t> frames_applied{0};  // FRAME.POOL the pool follows (0: no count)
  varox::detail::MetaIndex meta_index;         // the keyed properties a frame's metadata reads
  std::atomic<std::uint64_t> pool_dropped{0};  // no pool frame free for a frame to be written
  std::atomic<std::uint64_t> acquired{0};
  std::uint32_t live_last_frame = 0;  // output thread only: for LIVE.SKIPPED

  // Runs: a run starts with the first frame after the frame counter went back
  // to 0 (acquisition off) or backwards. Guarded by run_mx.
  mutable std::mutex run_mx;
  std::uint64_t run = 0;
  bool run_open = false;
  std::uint32_t run_last_frame = 0;
  std::uint64_t run_index = 0;
  std::int64_t run_start_utc = 0, run_start_mono = 0;
  std::uint64_t run_scan_gen = 0;  // data-directory generation + 1 of the last scan for run numbers

  // CAPTURE.COUNT and the ledger of the capture in progress: what each
  // consumer did with its frames. Guarded by capture_mx.
  mutable std::mutex capture_mx;
  // capture.active, readable without the lock (set under it): a frame
  // handed over while no capture runs takes no lock for it.
  std::atomic<bool> capture_active{false};
  struct Capture {
    bool active = false;
    std::uint64_t id = 0;  // captures requested so far
    int n = 0, submitted = 0;
    std::uint64_t run = 0, last_run = 0;                  // runs of its first and last frames (0: none yet)
    std::uint64_t to_writer = 0, taken = 0, dropped = 0;  // queued for, taken by the writer; not queued
    std::uint64_t written = 0, file_errors = 0;           // put into files, lost by the writer
    std::uint64_t closed_run = 0;                         // last run whose series the writer ended
    bool stream_on = false;
    std::uint64_t to_stream = 0, stream_queued = 0, stream_sent = 0, stream_failed = 0;
    std::vector<std::string> files;
    std::uint64_t files_total = 0;
  } capture;

  // ---- files ----
  mutable std::mutex files_mx;
  std::string last_image_file;
  std::vector<std::string> last_roi_files;

  // Buffers replaced by a larger allocation; freed with the object, because
  // a camera thread may still be reading into the old ones.
  std::vector<std::uint16_t*> retired;
};

namespace varox::detail {

// Blocks the process signals the server's main thread handles (SIGINT,
// SIGTERM, SIGIO) in the calling service thread.
void block_server_signals();

// A frame handed over during a capture: the capture's number when it is one
// of the capture's frames (the last one switches acquisition off), else 0;
// *complete when the capture has all its frames (the frame is not written).
std::uint64_t take_capture_slot(bcam_base& cam, bcam_base::Services& s, bool* complete);
// A frame of capture `id` in `run` is about to be queued for the writer
// (announced first: the writer may finish it before the queuing returns).
void capture_frame_to_writer(bcam_base& cam, bcam_base::Services& s, std::uint64_t id, std::uint64_t run);
// Where it went: queued for the writer or dropped (`queued` false also when
// it was never announced), to the stream (when that is on) or lost before it.
void capture_frame_handed(bcam_base& cam, bcam_base::Services& s, std::uint64_t id, bool announced, bool queued,
                          bool stream_on, bool to_stream);

// Hands a filled frame to the consumers its route names (file writer,
// statistics) and to every consumer of the pipeline, and accounts a capture's
// frame; through the correction stage when one of them takes corrected frames.
void hand_to_consumers(bcam_base& cam, bcam_base::Services& s, const std::shared_ptr<const Frame>& f,
                       const bcam_base::Services::Route& r);
// The file writer's part (when the route names it) and the pipeline's, each
// its frame (raw or corrected), and a capture's accounting.
void deliver_to_consumers(bcam_base& cam, bcam_base::Services& s, const std::shared_ptr<const Frame>& files,
                          const std::shared_ptr<const Frame>& stream, const bcam_base::Services::Route& r);
// Publishes the newest image of the live view.
void publish_latest(bcam_base::Services* s, std::shared_ptr<LatestImage> img);
// A frame its consumers never get (no pool frame, or its pixels never came):
// each consumer the route names counts it lost, the file writer for `run`
// (0: the open run, or the next).
void lose_frame(bcam_base& cam, bcam_base::Services& s, const bcam_base::Services::Route& r, std::uint64_t run = 0);
// A deferred frame was handed on or lost: the frames filled behind it go on
// to the consumers, then waiters see it settled.
void settle_handoff(bcam_base& cam, bcam_base::Services& s);
// The same under cam.output_mutex, held by the caller, when no frame waits
// behind the deferred one; false (nothing done) when one does.
bool settle_handoff_locked(bcam_base& cam, bcam_base::Services& s);
// Waits until every deferred frame is with its consumers or lost; false on time-out.
bool wait_handoffs_settled(bcam_base& cam, bcam_base::Services& s, std::int64_t timeout_ms);

// Time-stamp text "YYYYMMDDTHHMMSS.mmm" (UTC) for file names.
std::string file_time(std::int64_t us);

// Writes a 16-bit greyscale TIFF (written to a temporary name, then moved into
// place under `path`, or `path` with "_1", "_2", ... when it exists). Returns
// the path written in *written. 0 on success, a FileResult code otherwise;
// errors are reported with a line under `who`.
int write_tiff16(const std::string& who, const std::string& path, int width, int height,
                 const std::uint16_t* pixels, std::size_t row_stride, const std::string& description,
                 std::int64_t time_us, bool replace, std::string* written);

// Reads a 16-bit greyscale TIFF; false (with a line under `who`) when it cannot.
bool read_tiff16(const std::string& who, const std::string& path, int* width, int* height,
                 std::vector<std::uint16_t>* pixels, bool quiet_if_missing);

}  // namespace varox::detail
