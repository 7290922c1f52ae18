/*
 * Packs 16-bit frames into Blosc buffers and unpacks them, and runs posted jobs on a pool of
 * threads. blosc_compress_reusing does the compression, and blosc_compress_pixels trims its result
 * to size. The requested thread count and the byte totals are process-wide atomics, used without a
 * lock.
 */
#include "blosc_codec.h"

#include <blosc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "services.h"

namespace varox::detail {

namespace {

constexpr int kLevel = 5;  // Blosc's usual level: with LZ4 still at memory speed
constexpr const char* kCompressor = "lz4";
constexpr unsigned kCompressorCode = 1;  // LZ4 in the HDF5 filter's numbering
constexpr unsigned kFilterRevision = 2;

std::atomic<int> requested_threads{0};
std::atomic<std::uint64_t> counted_in{0}, counted_out{0};

// hardware_concurrency() may report 0, which the clamp turns into 1; 6 cores give 3, 16 give 4.
int default_threads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 4);
}

}  // namespace

std::vector<unsigned> blosc_filter_values(int width, int height) {
  const unsigned bytes = static_cast<unsigned>(width) * static_cast<unsigned>(height) * sizeof(std::uint16_t);
  // Filter revision, buffer format, type size, chunk bytes, level, shuffle, compressor.
  return {kFilterRevision, BLOSC_VERSION_FORMAT, sizeof(std::uint16_t), bytes,
          kLevel,          BLOSC_BITSHUFFLE,     kCompressorCode};
}

std::size_t blosc_compress_reusing(const std::uint16_t* pixels, std::size_t n, std::vector<std::uint8_t>* scratch) {
  const std::size_t bytes = n * sizeof(std::uint16_t);
  // With this headroom Blosc can store pixels that do not compress as they are, so noise does not
  // make the call fail.
  if (scratch->size() < bytes + BLOSC_MAX_OVERHEAD) scratch->resize(bytes + BLOSC_MAX_OVERHEAD);
  // The ctx call needs no global Blosc setup, so several threads can compress at once. Block size
  // 0 lets Blosc choose; the final 1 keeps the work on the calling thread.
  const int size = blosc_compress_ctx(kLevel, BLOSC_BITSHUFFLE, sizeof(std::uint16_t), bytes, pixels, scratch->data(),
                                      scratch->size(), kCompressor, 0, 1);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

bool blosc_compress_pixels(const std::uint16_t* pixels, std::size_t n, std::vector<std::uint8_t>* out) {
  const std::size_t size = blosc_compress_reusing(pixels, n, out);
  out->resize(size);
  return size > 0;
}

bool blosc_decompress_pixels(const void* data, std::size_t size, std::uint16_t* pixels, std::size_t n) {
  const std::size_t bytes = n * sizeof(std::uint16_t);
  std::size_t raw = 0;
  // raw is the size the header claims; it must match before decompression writes into pixels,
  // which has room for n values.
  if (size < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(data, size, &raw) != 0 || raw != bytes) return false;
  return blosc_decompress_ctx(data, pixels, bytes, 1) == static_cast<int>(bytes);
}

void count_compression(std::uint64_t bytes_in, std::uint64_t bytes_out) {
  counted_in.fetch_add(bytes_in);
  counted_out.fetch_add(bytes_out);
}

CompressionThreads::CompressionThreads(int n) {
  for (int i = 0; i < std::max(n, 1); ++i) threads_.emplace_back([this] { run(); });
}

CompressionThreads::~CompressionThreads() {
  {
    std::lock_guard<std::mutex> lk(mx_);
    // Set under the mutex, or a worker that has just found nothing to do could miss the wake-up
    // and block join() for good.
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CompressionThreads::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void CompressionThreads::run() {
  block_server_signals();
  pthread_setname_np(pthread_self(), "varox_compress");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lk(mx_);
      // Stopping alone does not end a worker: with three jobs queued, all three still run.
      cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopped, every job done
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so jobs overlap and may finish out of order.
    job();
  }
}

}  // namespace varox::detail

namespace varox {

// Zero or less restores the default; a pool already built keeps its size.
void set_compression_threads(int n) { detail::requested_threads = std::max(n, 0); }

int compression_threads() {
  const int n = detail::requested_threads.load();
  return n > 0 ? n : detail::default_threads();
}

CompressionCounters compression_counters() { return {detail::counted_in.load(), detail::counted_out.load()}; }

}  // namespace varox
