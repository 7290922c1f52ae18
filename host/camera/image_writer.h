// The seam between the frame pipeline and file formats.
//
// A writer opens a series (one acquisition run), writes frames with their
// metadata and closes the series. A per-frame format makes one file for each
// frame; a per-run format keeps one file open for the whole series. Writers
// never place files themselves: they write into a PlacedFile, which appears
// under its final name only once complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varox/frame.h"

namespace varox::detail {

// A file written under a temporary name in its final directory and moved into
// place by commit(); never a partial file under the final name. A file that
// is not committed is removed.
class PlacedFile {
 public:
  // `path` is the final name; with `replace` false an existing file is kept
  // and the new one gets "_1", "_2", ... before its extension.
  PlacedFile(std::string path, bool replace);
  ~PlacedFile();
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;

  // Creates the directories and the temporary file; false with a reason.
  bool open(std::string* error);
  int fd() const { return fd_; }
  const std::string& temp_path() const { return tmp_; }  // for libraries that open by name
  // Writes all of `bytes` (few large writes); false with a reason.
  bool write_all(const void* bytes, std::size_t n, std::string* error);
  // Moves the file into place (after closing it); false with a reason.
  bool commit(std::string* error);
  const std::string& final_path() const { return placed_; }  // after commit()

 private:
  std::string path_, tmp_, placed_;
  bool replace_;
  int fd_ = -1;
};

// The series a writer is asked to open.
struct SeriesInfo {
  std::string location;
  std::uint64_t run = 0;
  std::int64_t start_utc_us = 0;
};

class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  virtual const char* format() const = 0;     // FILE.FORMAT value, e.g. "tiff"
  virtual const char* extension() const = 0;  // e.g. ".tiff"
  virtual bool file_per_frame() const = 0;    // false: one file for the whole series

  // `base` is the expanded file-name template without extension: per frame,
  // for each frame; per run, the first frame's (the writer adds the extension).
  virtual bool open_series(const SeriesInfo& series, std::string* error) = 0;
  // Writes one frame; *written gets the path of a file completed by this call.
  virtual bool write_frame(const Frame& frame, const std::string& base, std::string* written,
                           std::string* error) = 0;
  // Ends the series; *written gets the path of a file completed by this call.
  virtual bool close_series(std::string* written, std::string* error) = 0;
};

// HDF5 in the NeXus layout, one file per run (`deflate`: shuffle + deflate).
std::unique_ptr<ImageWriter> make_hdf5_writer(bool deflate);
// FITS, one file per frame or (`cube`) one data cube per run.
std::unique_ptr<ImageWriter> make_fits_writer(bool cube);

// The writer for a FILE.FORMAT value (null when unknown), and the known values.
std::unique_ptr<ImageWriter> make_image_writer(std::string_view format);
std::vector<std::string> image_writer_formats();

// A 16-bit greyscale TIFF in memory: one strip, the standard tags (DateTime,
// Software, Make, Model, resolution when known) and `description` as
// ImageDescription.
struct TiffTags {
  std::string description, make, model;
  std::int64_t time_us = 0;
  double x_resolution = 0, y_resolution = 0;  // pixels per centimetre; 0: unknown
};
bool encode_tiff16(int width, int height, const std::uint16_t* pixels, std::size_t row_stride,
                   const TiffTags& tags, std::vector<std::uint8_t>* out, std::string* error);

}  // namespace varox::detail
