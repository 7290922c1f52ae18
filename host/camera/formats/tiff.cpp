// TIFF: 16-bit greyscale pages, the metadata as JSON in each page's
// ImageDescription.
//
// With FILE.FRAMES 1 every frame is a file of its own, built in memory and
// placed in one write. With N > 1 a file holds N pages (0: the run's frames),
// each page formed in memory for its place in the file.
// Pages go into the file in blocks (at most kHoldFrames pages, kHoldBytes or
// kHoldUs after the first, or when the writer is idle): a block is written
// after the last linked page and only then linked from it, so the file never
// claims a page it does not hold, even while it is written or after a crash;
// a page counts as written once linked. A write that fails ends the file: it
// is cut back to its linked pages and kept as NAME.incomplete.tiff. A file
// whose directory was removed is copied into the directory made again. A
// file never grows past the 32-bit offsets of TIFF: the next page then opens
// the next file.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "../image_writer.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

constexpr long kHoldFrames = 64;
constexpr std::size_t kHoldBytes = std::size_t{4} << 20;
constexpr std::int64_t kHoldUs = 500000;
constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFFull;  // TIFF's offsets are 32 bits
constexpr std::uint64_t kTagRoom = 1024;                // a page's directory and short values, at most
constexpr std::uint64_t kEndRoom = 4096;                // kept free on the disk beside a block
constexpr std::uint16_t kStripOffsets = 273;

void wr32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TiffTags tags_of(const Frame& f) {
  TiffTags tags;
  tags.description = frame_meta_json(f.meta);
  tags.make = f.meta.camera_model;
  tags.model = f.meta.head_model;
  tags.time_us = f.meta.readout_utc_us;
  return tags;
}

class TiffWriter : public ImageWriter {
 public:
  ~TiffWriter() override {
    WriteResult r;
    close_series(&r);
  }
  const char* extension() const override { return ".tiff"; }
  bool open_series(const SeriesInfo& series, std::string*) override {
    location_ = series.location;
    pages_ = series.frames_per_file;
    files_ = 0;
    return true;
  }

  void write_frame(const Frame& f, const std::string& base, WriteResult* r) override {
    if (f.width <= 0 || f.height <= 0 || f.pixels.size() < static_cast<std::size_t>(f.width) * f.height)
      return r->lose(1, "a frame without its pixels");
    if (pages_ == 1) return write_single(f, series_file_base(base, ++files_, false), r);
    const TiffTags tags = tags_of(f);
    const std::uint64_t page_bytes = static_cast<std::uint64_t>(f.width) * f.height * 2 + tags.description.size() +
                                     tags.make.size() + tags.model.size() + kTagRoom;
    if (placed_ && size_ + block_.size() + page_bytes > kMaxFileBytes) finish(r);  // the next file takes it
    std::string error;
    if (!placed_ && !start(series_file_base(base, ++files_, pages_ > 1), &error)) return r->lose(1, error);
    add_page(f, tags, r);
    if (held_ >= kHoldFrames || block_.size() >= kHoldBytes || clock::steady_us() - first_held_us_ >= kHoldUs)
      put_held(r);
    if (placed_ && pages_ > 1 && in_file_ + held_ >= pages_) finish(r);  // the file holds its N pages
  }

  void flush(WriteResult* r) override { put_held(r); }

  void close_series(WriteResult* r) override {
    if (placed_) finish(r);
  }

 private:
  void write_single(const Frame& f, const std::string& base, WriteResult* r);
  bool start(const std::string& base, std::string* error);
  void add_page(const Frame& f, const TiffTags& tags, WriteResult* r);
  void put_held(WriteResult* r);
  bool put_block(std::string* error);
  void settle(long k, WriteResult* r);
  void finish(WriteResult* r);
  void keep(WriteResult* r, const std::string& why);

  std::string location_;
  int pages_ = 1;                    // FILE.FRAMES
  std::uint64_t files_ = 0;          // files of the series begun
  std::vector<std::uint8_t> bytes_;  // a single frame's file; kept: the next frame reuses the storage
  // The file being written: its bytes so far, where the last linked page's
  // next-directory field is (the header's first-directory field before the
  // first page), and the pages linked.
  std::unique_ptr<PlacedFile> placed_;
  std::uint64_t size_ = 0, link_at_ = 0;
  long in_file_ = 0;
  // Pages formed but not yet in the file: their bytes (to go at size_), the
  // first one's directory and the last one's next-directory field.
  std::vector<std::uint8_t> block_;
  std::uint64_t block_ifd_ = 0, block_next_ = 0;
  long held_ = 0;
  std::int64_t first_held_us_ = 0;
};

void TiffWriter::write_single(const Frame& f, const std::string& base, WriteResult* r) {
  PlacedFile file(base + extension(), false);
  std::string error;
  if (!encode_tiff16(f.width, f.height, f.pixels.data(), static_cast<std::size_t>(f.width), tags_of(f), &bytes_,
                     &error) ||
      !file.open(&error) || !file.write_all(bytes_.data(), bytes_.size(), &error) || !file.commit(&error))
    return r->lose(1, error);
  r->settled += 1;
  r->files.push_back(file.final_path());
}

// The file with its header, which names no page yet.
bool TiffWriter::start(const std::string& base, std::string* error) {
  placed_ = std::make_unique<PlacedFile>(base + extension(), false);
  static constexpr std::uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  if (!placed_->open(error) || !placed_->write_all(header, sizeof header, error)) {
    placed_.reset();
    return false;
  }
  size_ = sizeof header;
  link_at_ = 4;
  in_file_ = held_ = 0;
  block_.clear();
  return true;
}

// The frame's page at the end of the block, linked from the page before it in the block.
void TiffWriter::add_page(const Frame& f, const TiffTags& tags, WriteResult* r) {
  TiffPage page;
  std::string error;
  if (!append_tiff_page(f.width, f.height, f.pixels.data(), static_cast<std::size_t>(f.width), tags,
                        size_ + block_.size(), &block_, &page, &error))
    return r->lose(1, error);
  if (held_ == 0) {
    block_ifd_ = page.ifd;
    first_held_us_ = clock::steady_us();
  } else {
    wr32(block_.data() + (block_next_ - size_), static_cast<std::uint32_t>(page.ifd));
  }
  block_next_ = page.next;
  ++held_;
}

void TiffWriter::put_held(WriteResult* r) {
  if (!placed_ || held_ == 0) return;
  const long k = held_;
  held_ = 0;
  std::string error;
  if (placed_->room() < block_.size() + kEndRoom) {
    error = "no room left for TIFF pages in " + placed_->temp_path() + " (disk full or file-size limit)";
  } else if (!put_block(&error)) {
    error = "TIFF pages could not be written to " + placed_->temp_path() + ": " + error;
  }
  block_.clear();
  if (!error.empty()) {
    r->lose(k, error);
    return keep(r, error);
  }
  settle(k, r);
}

// The block after the last linked page, then linked from it; on failure the
// file is cut back to its linked pages.
bool TiffWriter::put_block(std::string* error) {
  std::uint8_t link[4];
  wr32(link, static_cast<std::uint32_t>(block_ifd_));
  bool ok = placed_->write_all(block_.data(), block_.size(), error);
  if (ok && ::pwrite(placed_->fd(), link, sizeof link, static_cast<off_t>(link_at_)) != sizeof link) {
    *error = std::string("cannot link the pages: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    (void)::ftruncate(placed_->fd(), static_cast<off_t>(size_));
    (void)::lseek(placed_->fd(), static_cast<off_t>(size_), SEEK_SET);
    return false;
  }
  size_ += block_.size();
  link_at_ = block_next_;
  return true;
}

// The `k` pages just linked are in the file, unless the file lost its name.
void TiffWriter::settle(long k, WriteResult* r) {
  in_file_ += k;
  if (!placed_->vanished()) {
    r->settled += k;
    return;
  }
  // Its directory was removed: the file ends here and is copied into the
  // directory made again.
  std::string error;
  if (placed_->rescue(&error) && placed_->commit(&error)) {
    r->settled += k;
    r->files.push_back(placed_->final_path());
  } else {
    r->lose(in_file_, "TIFF file " + placed_->temp_path() + " was removed and could not be made again: " + error);
  }
  placed_.reset();
}

// Ends the file: the pages held, placed under its final name.
void TiffWriter::finish(WriteResult* r) {
  put_held(r);
  if (!placed_) return;  // ended by a failure
  if (in_file_ == 0) return placed_.reset();  // no page: no file
  std::string error;
  if (placed_->commit(&error))
    r->files.push_back(placed_->final_path());
  else
    r->lose(in_file_, error);
  placed_.reset();
}

// After a failed block: the file keeps its linked pages under a name that
// says it is incomplete (a file without a page is removed).
void TiffWriter::keep(WriteResult* r, const std::string& why) {
  if (in_file_ > 0) {
    std::string error;
    placed_->keep_incomplete(&error);
    r->files.push_back(placed_->final_path().empty() ? placed_->temp_path() : placed_->final_path());
    printftostderr(location_, "TIFF file ended after %ld page(s) (%s), kept as %s%s%s", in_file_, why.c_str(),
                   r->files.back().c_str(), error.empty() ? "" : ": ", error.c_str());
  }
  placed_.reset();
}

[[maybe_unused]] const bool registered =
    register_image_format({"tiff", [] { return std::unique_ptr<ImageWriter>(new TiffWriter); }});

}  // namespace

}  // namespace varox::detail
