/*
 * Moves frames from the pipeline to image files on a thread of its own. submit() runs on the
 * caller's thread and does no more than queue the frame; the callbacks handed to the consumer
 * thread then write it, flush or close the series when idle, and close it at the end. Each call
 * into the image writer fills a WriteResult that goes through account() to the camera, the totals
 * and the failure report. The series state belongs to the writer thread and has no lock, while the
 * drop counts and the last file name, shared with other threads, have a mutex each.
 */
#include "file_writer.h"

#include <filesystem>

#include "name_template.h"
#include "services.h"
#include "varox/bcam_base.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace fs = std::filesystem;

namespace varox::detail {

FileWriterStage::FileWriterStage(bcam_base* cam, std::size_t max_bytes)
    : cam_(cam),
      queue_(std::make_shared<FrameQueue>("file writer", max_bytes)),
      thread_("varox_writer", 200, queue_,
              {nullptr,
               [this](std::shared_ptr<const Frame> f) {
                 write_one(*f);
                 f.reset();  // back to the pool before the queue says it is idle
                 show_counters();
               },
               [this] { idle(); },
               [this] {
                 close_series();
                 show_counters();
               }}) {}

FileWriterStage::~FileWriterStage() { stop(); }

bool FileWriterStage::submit(std::shared_ptr<const Frame> f) {
  thread_.start();
  // Read before the move below empties `f`, since a refused frame is still counted for its run.
  const std::uint64_t run = f ? f->meta.run : 0;
  bool queued = queue_->push(std::move(f));
  if (!queued) {
    cam_->frames_dropped_.set_value(static_cast<int>(queue_->lost()));
    count_drop(run);
  }
  cam_->writer_queue_.set_value(static_cast<int>(queue_->depth()));
  return queued;
}

bool FileWriterStage::wait_idle(std::int64_t timeout_ms) { return queue_->wait_idle(timeout_ms); }

void FileWriterStage::stop() { thread_.stop(); }

std::string FileWriterStage::last_file() const {
  std::lock_guard<std::mutex> lk(last_mx_);
  return last_file_;
}

// Frames held back go into the file, and an ended run is closed.
void FileWriterStage::idle() {
  // A run still open may bring more frames, so its series is only flushed; closing it early would
  // make write_one() open a second series for the same run.
  if (queue_->depth() == 0 && writer_ && !cam_->run_is_open(series_run_))
    close_series();
  else if (writer_)
    flush();
  show_counters();
}

void FileWriterStage::flush() {
  WriteResult r;
  writer_->flush(&r);
  account(r);
}

void FileWriterStage::close_series() {
  if (!writer_) return;
  WriteResult r;
  writer_->close_series(&r);
  // Closing can still settle or lose frames, and the result is passed on as closed even when it
  // holds none.
  account(r, true);
  writer_.reset();
}

void FileWriterStage::write_one(const Frame& f) {
  const std::int64_t t0 = clock::steady_us();
  WriteResult r;
  bool ok = true;
  if (!writer_ || f.meta.run != series_run_) {
    // Has to precede the change of series_run_ and the zeroing of the counts: account() books the
    // closing result on the run they still describe.
    close_series();
    // A run keeps the format and file names it started with.
    writer_ = make_image_writer(cam_->file_format_.value());
    series_run_ = f.meta.run;
    series_template_ = cam_->file_name_.value();
    if (!writer_) writer_ = make_image_writer("tiff");
    series_written_ = series_errors_ = 0;
    // The counts go in as a callback because they keep changing while the series is open.
    SeriesInfo info{f.meta.location, f.meta.run, f.meta.start_utc_us, cam_->file_frames_.value(),
                    [this] { return series_counts(); }};
    std::string error;
    ok = writer_->open_series(info, &error);
    if (!ok) r.lose(1, error);
  }
  if (ok) {
    const std::string base = (fs::path(cam_->data_directory()) / expand_name_template(series_template_, f.meta)).string();
    writer_->write_frame(f, base, &r);
  }
  if (std::int64_t slow = slowdown_us.load(); slow > 0) {
    // Only the remainder is slept: with 5000 set and 2000 us spent writing, 3000 us.
    const std::int64_t rest = slow - (clock::steady_us() - t0);
    if (rest > 0) clock::sleep_us(rest);
  }
  account(r);
  cam_->capture_frame_taken(f);
}

void FileWriterStage::count_drop(std::uint64_t run) {
  std::lock_guard<std::mutex> lk(drops_mx_);
  // The map is ordered by run, so the trim below removes the lowest number: with runs 3 to 6 held,
  // a drop in run 7 removes run 3.
  ++drops_[run];
  while (drops_.size() > 4) drops_.erase(drops_.begin());
}

// Written and failed as accounted, dropped as counted for the run.
RunCounts FileWriterStage::series_counts() const {
  RunCounts c{series_written_, 0, series_errors_};
  std::lock_guard<std::mutex> lk(drops_mx_);
  if (auto it = drops_.find(series_run_); it != drops_.end()) c.dropped = it->second;
  return c;
}

void FileWriterStage::account(const WriteResult& r, bool closed) {
  cam_->capture_writer_result(series_run_, r.settled, r.lost, r.files, closed);
  series_written_ += r.settled;
  series_errors_ += r.lost;
  written_.fetch_add(r.settled);
  errors_.fetch_add(r.lost);
  if (!r.files.empty()) {
    std::lock_guard<std::mutex> lk(last_mx_);
    last_file_ = r.files.back();
  }
  report(r);
}

// One line when writing starts to fail, one when it works again.
void FileWriterStage::report(const WriteResult& r) {
  // A loss outweighs frames settled in the same result, so the episode goes on. Three results
  // losing one frame each print one line, and the next one that only settles frames reports 3 not
  // written. A result with neither changes nothing.
  if (r.lost > 0) {
    failed_in_episode_ += r.lost;
    if (failing_) return;
    failing_ = true;
    printftostderr(cam_->name(),
                   "file writing fails: %s; frames are not written (FILE.ERRORS counts them) until it works again",
                   r.error.c_str());
    return;
  }
  if (!failing_ || r.settled == 0) return;
  printftostderr(cam_->name(), "file writing works again after %llu frame(s) not written",
                 static_cast<unsigned long long>(failed_in_episode_));
  failing_ = false;
  failed_in_episode_ = 0;
}

void FileWriterStage::show_counters() {
  cam_->frames_written_.set_value(static_cast<int>(written_.load()));
  cam_->file_errors_.set_value(static_cast<int>(errors_.load()));
  const std::size_t depth = queue_->depth();  // the frame just written still counts
  // A depth of 3 shows as 2; the test for 0 keeps the unsigned subtraction from wrapping when
  // idle() calls with an empty queue.
  cam_->writer_queue_.set_value(static_cast<int>(depth > 0 ? depth - 1 : 0));
}

}  // namespace varox::detail
