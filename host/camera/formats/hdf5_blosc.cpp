// hdf5-blosc: the hdf5 format's NeXus file with every frame one chunk of
// bit-shuffled LZ4 in a Blosc buffer (the registered HDF5 filter 32001), so a
// reader with the Blosc filter plugin reads it as any HDF5 file.
//
// Frames are copied and compressed on the writer's own threads (the server's
// compression_threads) while the writer thread goes on; small frames (up to
// 128 x 128 pixels) on the writer thread, where that costs less than the
// hand-off. The chunks go into the file in frame order by direct chunk
// writes, so the HDF5 library does no compression. At most 16 MiB of frames
// (at least two per thread) are in work: a writer that has that many waits
// for the oldest, and its bounded queue in front takes the frames meanwhile
// (those it cannot take are dropped and counted there, the camera never
// waits).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../blosc_codec.h"
#include "../image_writer.h"
#include "hdf5_chunks.h"

namespace varox::detail {

namespace {

// Frames of at most this many bytes (128 x 128 pixels) are compressed on the
// writer thread itself.
constexpr std::size_t kInlineBytes = 32 * 1024;

// Frames in work may hold up to this many bytes of copies (at least two
// frames per thread), but no more than kMaxInWork frames.
constexpr std::size_t kInWorkBytes = 16 << 20;
constexpr std::size_t kMaxInWork = 64;

// One frame in work: its description and pixels (a copy), then its chunk.
struct Job {
  Frame frame;
  std::string base;
  std::vector<std::uint8_t> chunk;
  bool done = false, ok = false;  // guarded by Done::mx
};

// Where the compression threads say a job is done.
struct Done {
  std::mutex mx;
  std::condition_variable cv;
};

class BloscWriter : public ImageWriter {
 public:
  BloscWriter()
      : inner_(make_hdf5_chunk_writer(Hdf5Filter{kBloscFilterId, blosc_filter_values})),
        done_(std::make_shared<Done>()) {}
  ~BloscWriter() override {
    WriteResult r;
    close_series(&r);
  }
  const char* extension() const override { return inner_->extension(); }

  bool open_series(const SeriesInfo& series, std::string* error) override {
    threads_ = std::make_unique<CompressionThreads>(compression_threads());
    min_in_work_ = 2 * static_cast<std::size_t>(threads_->size());
    return inner_->open_series(series, error);
  }

  void write_frame(const Frame& f, const std::string& base, WriteResult* r) override {
    if (!threads_) return r->lose(1, "hdf5-blosc writer used without a series");
    if (f.pixels.size() * sizeof(std::uint16_t) <= kInlineBytes) return write_here(f, base, r);
    put_done(r, false);
    in_work_limit_ = in_work_limit(f.pixels.size() * sizeof(std::uint16_t));
    if (in_work_.size() >= in_work_limit_) put_done(r, true);
    std::shared_ptr<Job> job = take_job();
    job->frame = f;  // the whole frame; the pixel storage of an earlier one is kept
    job->base = base;
    in_work_.push_back(job);
    threads_->post([job, done = done_] {
      // Into this thread's buffer (kept from frame to frame, so no pages to
      // fault in and clear; freed when the series' threads end), then the
      // chunk at its size, which the file writer keeps.
      thread_local std::vector<std::uint8_t> scratch;
      const std::size_t size =
          blosc_compress_reusing(std::as_const(job->frame).pixels.data(), job->frame.pixels.size(), &scratch);
      std::vector<std::uint8_t> chunk(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
      std::lock_guard<std::mutex> lk(done->mx);
      job->chunk = std::move(chunk);
      job->ok = size > 0;
      job->done = true;
      done->cv.notify_all();
    });
  }

  // A small frame, compressed on this thread once the frames before it are
  // in the file: that takes less than handing it to another thread would.
  void write_here(const Frame& f, const std::string& base, WriteResult* r) {
    while (!in_work_.empty()) put_done(r, true);
    const std::size_t size = blosc_compress_reusing(f.pixels.data(), f.pixels.size(), &scratch_);
    if (size == 0) return r->lose(1, "Blosc compression of a frame failed");
    count_compression(f.pixels.size() * sizeof(std::uint16_t), size);
    inner_->write_chunk(
        f, base, std::vector<std::uint8_t>(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(size)), r);
  }

  void flush(WriteResult* r) override {
    while (!in_work_.empty()) put_done(r, true);
    inner_->flush(r);
  }

  void close_series(WriteResult* r) override {
    threads_.reset();  // every frame posted is compressed first
    while (!in_work_.empty()) put_done(r, true);
    inner_->close_series(r);
  }

 private:
  // Puts the compressed frames at the head of the work into the file, in
  // order; with `wait`, waits for the oldest first.
  void put_done(WriteResult* r, bool wait) {
    while (!in_work_.empty()) {
      std::shared_ptr<Job> job = in_work_.front();
      {
        std::unique_lock<std::mutex> lk(done_->mx);
        if (wait) done_->cv.wait(lk, [&] { return job->done; });
        if (!job->done) return;
      }
      wait = false;
      in_work_.erase(in_work_.begin());
      const std::uint64_t raw = job->frame.pixels.size() * sizeof(std::uint16_t);
      if (!job->ok) {
        r->lose(1, "Blosc compression of a frame failed");
      } else {
        count_compression(raw, job->chunk.size());
        inner_->write_chunk(job->frame, job->base, std::move(job->chunk), r);
      }
      give_back(std::move(job));
    }
  }

  // Frames in work at most: two per thread, and more of smaller frames (up
  // to kInWorkBytes of them), so that waking a thread for each frame does
  // not set the pace.
  std::size_t in_work_limit(std::size_t frame_bytes) const {
    return std::max(min_in_work_, std::min(kInWorkBytes / std::max<std::size_t>(frame_bytes, 1), kMaxInWork));
  }

  // A job whose pixel storage is kept from an earlier frame.
  std::shared_ptr<Job> take_job() {
    if (free_.empty()) return std::make_shared<Job>();
    std::shared_ptr<Job> job = std::move(free_.back());
    free_.pop_back();
    return job;
  }
  void give_back(std::shared_ptr<Job> job) {
    job->done = job->ok = false;  // no thread holds it any more
    job->chunk = {};
    if (free_.size() < in_work_limit_) free_.push_back(std::move(job));
    while (free_.size() > in_work_limit_) free_.pop_back();  // frames grew: fewer kept
  }

  std::unique_ptr<Hdf5ChunkWriter> inner_;
  std::shared_ptr<Done> done_;
  std::unique_ptr<CompressionThreads> threads_;
  std::size_t min_in_work_ = 0, in_work_limit_ = 0;
  std::vector<std::shared_ptr<Job>> in_work_, free_;  // in frame order
  std::vector<std::uint8_t> scratch_;                 // for the frames compressed here
};

[[maybe_unused]] const bool registered =
    register_image_format({"hdf5-blosc", [] { return std::unique_ptr<ImageWriter>(new BloscWriter); }});

}  // namespace

}  // namespace varox::detail
