// The HDF5 (NeXus) writer for frames whose pixels come already encoded: each
// frame is one chunk of the data dataset, encoded elsewhere with the filter
// the dataset declares, and goes into the file as it is (direct chunk write),
// so the library does no filtering on the writer thread. Everything else (the
// tree, the per-frame datasets, blocks, full disks) is the hdf5 format's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../image_writer.h"

namespace varox::detail {

// A filter of the data dataset's pipeline, as readers find it in the file.
struct Hdf5Filter {
  unsigned id = 0;
  // The filter's parameters for frames of this size.
  std::function<std::vector<unsigned>(int width, int height)> cd_values;
};

class Hdf5ChunkWriter : public ImageWriter {
 public:
  // Takes one frame whose pixels are `chunk` (f.width x f.height 16-bit
  // values encoded with the filter; f.pixels is not read). The data dataset
  // has the attribute compression_ratio: raw pixel bytes over stored bytes.
  virtual void write_chunk(const Frame& f, const std::string& base, std::vector<std::uint8_t> chunk,
                           WriteResult* result) = 0;
};

std::unique_ptr<Hdf5ChunkWriter> make_hdf5_chunk_writer(const Hdf5Filter& filter);

}  // namespace varox::detail
