// TIFF: 16-bit greyscale pages, the metadata as JSON in each page's
// ImageDescription.
//
// Pages are written by the TIFF library (tiff_file.h), which holds them in
// memory until they are put into the file. With FILE.FRAMES 1 every frame is
// a file of its own, placed in one write. With N > 1 a file holds N pages
// (0: the run's frames).
// Pages go into the file in blocks (at most kHoldFrames pages, kHoldBytes or
// kHoldUs after the first, or when the writer is idle): a block is written
// after the last linked page and only then linked from it, so the file never
// claims a page it does not hold, even while it is written or after a crash;
// a page counts as written once linked. A write that fails ends the file: it
// is cut back to its linked pages and kept as NAME.incomplete.tiff. A file
// whose directory was removed is copied into the directory made again. A
// file never grows past the 32-bit offsets of TIFF: the next page then opens
// the next file.
#include <memory>

#include "../image_writer.h"
#include "../tiff_file.h"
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
    if (placed_ && tiff_->size() + tiff_->held() + page_bytes > kMaxFileBytes) finish(r);  // the next file takes it
    std::string error;
    if (!placed_ && !start(series_file_base(base, ++files_, pages_ > 1), &error)) return r->lose(1, error);
    add_page(f, tags, r);
    if (!placed_) return;
    if (held_ >= kHoldFrames || tiff_->held() >= kHoldBytes || clock::steady_us() - first_held_us_ >= kHoldUs)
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
  void settle(long k, WriteResult* r);
  void finish(WriteResult* r);
  void keep(WriteResult* r, const std::string& why);
  void end_file() {
    tiff_.reset();
    placed_.reset();
  }

  std::string location_;
  int pages_ = 1;                    // FILE.FRAMES
  std::uint64_t files_ = 0;          // files of the series begun
  std::vector<std::uint8_t> bytes_;  // the bytes held back; kept: the next file reuses the storage
  // The file being written, the pages in it and those held back (the first
  // of them held since first_held_us_).
  std::unique_ptr<PlacedFile> placed_;
  std::unique_ptr<TiffFile> tiff_;
  long in_file_ = 0, held_ = 0;
  std::int64_t first_held_us_ = 0;
};

void TiffWriter::write_single(const Frame& f, const std::string& base, WriteResult* r) {
  PlacedFile file(base + extension(), false);
  std::string error;
  if (!file.open(&error) ||
      !write_tiff_page_file(&file, f.width, f.height, f.pixels.data(), static_cast<std::size_t>(f.width), tags_of(f),
                            &bytes_, &error) ||
      !file.commit(&error))
    return r->lose(1, error);
  r->settled += 1;
  r->files.push_back(file.final_path());
}

// The file with its header, which names no page yet.
bool TiffWriter::start(const std::string& base, std::string* error) {
  placed_ = std::make_unique<PlacedFile>(base + extension(), false);
  bool ok = placed_->open(error);
  if (ok) {
    tiff_ = std::make_unique<TiffFile>(placed_.get(), &bytes_);
    ok = tiff_->open(error) && tiff_->put(error);
  }
  if (!ok) {
    end_file();
    return false;
  }
  in_file_ = held_ = 0;
  return true;
}

// The frame's page held, linked from the page before it. A page that cannot
// be formed ends the file after the pages before it.
void TiffWriter::add_page(const Frame& f, const TiffTags& tags, WriteResult* r) {
  std::string error;
  if (!tiff_->add_page(f.width, f.height, f.pixels.data(), static_cast<std::size_t>(f.width), tags, &error)) {
    r->lose(1, error);
    return finish(r);
  }
  if (held_ == 0) first_held_us_ = clock::steady_us();
  ++held_;
}

void TiffWriter::put_held(WriteResult* r) {
  if (!placed_ || (held_ == 0 && tiff_->held() == 0)) return;
  const long k = held_;
  held_ = 0;
  std::string error;
  if (placed_->room() < tiff_->held() + kEndRoom) {
    error = "no room left for TIFF pages in " + placed_->temp_path() + " (disk full or file-size limit)";
  } else if (!tiff_->put(&error)) {
    error = "TIFF pages could not be written to " + placed_->temp_path() + ": " + error;
  }
  if (!error.empty()) {
    r->lose(k, error);
    return keep(r, error);
  }
  settle(k, r);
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
  tiff_.reset();
  std::string error;
  if (placed_->rescue(&error) && placed_->commit(&error)) {
    r->settled += k;
    r->files.push_back(placed_->final_path());
  } else {
    r->lose(in_file_, "TIFF file " + placed_->temp_path() + " was removed and could not be made again: " + error);
  }
  end_file();
}

// Ends the file: the pages held, placed under its final name.
void TiffWriter::finish(WriteResult* r) {
  tiff_->close();  // what the library writes at its end is held too
  put_held(r);
  if (!placed_) return;  // ended by a failure
  tiff_.reset();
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
  tiff_.reset();
  if (in_file_ > 0) {
    std::string error;
    placed_->keep_incomplete(&error);
    r->files.push_back(placed_->final_path().empty() ? placed_->temp_path() : placed_->final_path());
    printftostderr(location_, "TIFF file ended after %ld page(s) (%s), kept as %s%s%s", in_file_, why.c_str(),
                   r->files.back().c_str(), error.empty() ? "" : ": ", error.c_str());
  }
  end_file();
}

[[maybe_unused]] const bool registered =
    register_image_format({"tiff", [] { return std::unique_ptr<ImageWriter>(new TiffWriter); }});

}  // namespace

}  // namespace varox::detail
