// Bit-shuffled LZ4 in a Blosc buffer: how frames are compressed for files and
// for the frame stream, and the threads that compress for a file writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "varox/compression.h"

namespace varox::detail {

// The registered HDF5 filter that reads these buffers, and its parameters for
// chunks of one width x height frame of 16-bit pixels.
inline constexpr unsigned kBloscFilterId = 32001;
std::vector<unsigned> blosc_filter_values(int width, int height);

// Compresses `n` 16-bit pixels into `out` (resized to the buffer); false
// when the library failed. Safe on any thread.
bool blosc_compress_pixels(const std::uint16_t* pixels, std::size_t n, std::vector<std::uint8_t>* out);
// The same into `scratch`, grown to the most `n` pixels can need and left at
// that size (a buffer reused for frames of one size is not cleared again);
// the Blosc buffer's size in bytes at its start, 0 when the library failed.
std::size_t blosc_compress_reusing(const std::uint16_t* pixels, std::size_t n, std::vector<std::uint8_t>* scratch);
// Decompresses a buffer that holds exactly `n` 16-bit pixels; false when it
// is no such buffer (damaged, truncated, another size).
bool blosc_decompress_pixels(const void* data, std::size_t size, std::uint16_t* pixels, std::size_t n);

// Adds to the file counters (compression_counters()).
void count_compression(std::uint64_t bytes_in, std::uint64_t bytes_out);

// A small pool of threads that run jobs in the order posted; the destructor
// waits for the jobs posted before and ends the threads.
class CompressionThreads {
 public:
  explicit CompressionThreads(int n);  // at least one thread
  ~CompressionThreads();
  CompressionThreads(const CompressionThreads&) = delete;
  CompressionThreads& operator=(const CompressionThreads&) = delete;
  void post(std::function<void()> job);
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void run();

  std::mutex mx_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace varox::detail
