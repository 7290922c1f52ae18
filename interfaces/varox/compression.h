// Frame compression of the host (bit-shuffled LZ4 in Blosc buffers): the
// threads that compress for a location's file writer, and what compression
// for files did since the process started.
#pragma once

#include <cstdint>

namespace varox {

// Compression threads of each location's file writer while a run is written
// in a compressed format; 0 (the default) takes them from the cores (half of
// them, 1 to 4). Takes effect at the next run.
void set_compression_threads(int n);
int compression_threads();

// Raw pixel bytes given to compression for files, and the bytes stored.
struct CompressionCounters {
  std::uint64_t bytes_in = 0, bytes_out = 0;
};
CompressionCounters compression_counters();

}  // namespace varox
