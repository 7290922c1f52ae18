// 16-bit greyscale TIFF files written with the TIFF library onto a placed
// file's descriptor.
//
// What the library writes past the end of the file is held in memory and
// goes into the file only at put(); what it writes into the part already in
// the file (the link from the last page to the next, or the header's link to
// the first page) is applied after the held bytes are in. A page is thus
// named by the file only once it is there whole, however the writing is cut
// short. The file stays little-endian with 32-bit offsets.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varox::detail {

class PlacedFile;

// The tags of a page besides its size and sample layout: `description` as
// ImageDescription, Make and Model when known, DateTime from `time_us`, the
// resolution when known; Software is always set.
struct TiffTags {
  std::string description, make, model;
  std::int64_t time_us = 0;
  double x_resolution = 0, y_resolution = 0;  // pixels per centimetre; 0: unknown
};

// The library's messages of one handle: the first error is kept, warnings
// are dropped (nothing is printed by the library itself).
struct TiffMessages {
  TIFFOpenOptions* opts = nullptr;
  std::string error;
  TiffMessages();
  ~TiffMessages();
  TiffMessages(const TiffMessages&) = delete;
  TiffMessages& operator=(const TiffMessages&) = delete;
};

class TiffFile {
 public:
  // `file` is open and empty; `storage`, when given, holds the bytes held
  // back (its memory is then reused from file to file).
  explicit TiffFile(PlacedFile* file, std::vector<std::uint8_t>* storage = nullptr);
  ~TiffFile();
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  // Starts the TIFF: its header, naming no page yet, is held.
  bool open(std::string* error);
  // One page of `width` x `height` pixels (rows `row_stride` apart), held
  // with its link from the page before. On failure nothing of it is held
  // and the file takes no further page (those before can still be put).
  bool add_page(int width, int height, const std::uint16_t* pixels, std::size_t row_stride, const TiffTags& tags,
                std::string* error);
  // The held bytes into the file, then the links to them. On failure the
  // file is cut back to what it held before and takes nothing further.
  bool put(std::string* error);
  // Ends the library's handle; what it still writes is held (put() it).
  void close();

  std::uint64_t size() const { return size_; }        // bytes in the file
  std::size_t held() const { return held_->size(); }  // bytes not yet in it

  // The library's input/output (with the handle's data `this`).
  std::int64_t io_read(void* buf, std::int64_t n);
  std::int64_t io_write(const void* buf, std::int64_t n);
  std::uint64_t io_seek(std::uint64_t off, int whence);
  std::uint64_t io_size() const { return size_ + held_->size(); }

 private:
  struct Patch {
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
  };
  bool set_tags(int width, int height, const TiffTags& tags);

  PlacedFile* file_;
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* held_;  // the bytes from size_ on
  std::vector<Patch> patches_;       // writes into the first size_ bytes, not yet applied
  std::uint64_t size_ = 0, pos_ = 0;
  TIFF* tif_ = nullptr;
  TiffMessages messages_;
  bool failed_ = false;   // a put failed: nothing more goes into the file
  bool discard_ = false;  // the library's writes are refused (its handle is ending)
};

// A whole single-page TIFF into `file` (open and empty); false with a reason.
bool write_tiff_page_file(PlacedFile* file, int width, int height, const std::uint16_t* pixels, std::size_t row_stride,
                          const TiffTags& tags, std::vector<std::uint8_t>* storage, std::string* error);

}  // namespace varox::detail
