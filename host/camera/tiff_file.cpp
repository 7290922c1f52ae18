// 16-bit greyscale TIFF pages written by the TIFF library through our own
// input/output: bytes past the file's end are held in memory, bytes into the
// file's written part are kept as patches applied once the held bytes are in.
#include "tiff_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame_meta.h"
#include "image_writer.h"

namespace varox::detail {

namespace {

// The handle's error handler; `user` is the TiffMessages that registered it. Only the first
// message since `error` was last empty is kept, because later ones tend to be consequences of it.
// Text beyond 511 characters is cut by vsnprintf.
int collect_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffMessages*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (m->error.empty()) m->error = std::string(module ? module : "tiff") + ": " + buf;
  return 1;  // handled: nothing printed by the library itself
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The handle's client data is the TiffFile that open() passed as `this`, so the callbacks below
// only forward to it.
TiffFile* self(thandle_t h) { return static_cast<TiffFile*>(h); }
tmsize_t io_read(thandle_t h, void* buf, tmsize_t n) { return self(h)->io_read(buf, n); }
tmsize_t io_write(thandle_t h, void* buf, tmsize_t n) { return self(h)->io_write(buf, n); }
toff_t io_seek(thandle_t h, toff_t off, int whence) { return self(h)->io_seek(off, whence); }
toff_t io_size(thandle_t h) { return self(h)->io_size(); }
// Closing the handle leaves the descriptor open: it belongs to the PlacedFile, and put() still
// needs it after TIFFClose.
int io_close(thandle_t) { return 0; }
// Returning 0 refuses memory mapping, so the library goes through io_read, which also sees held
// bytes and patches.
int io_map(thandle_t, void**, toff_t*) { return 0; }
void io_unmap(thandle_t, void*, toff_t) {}

// UTC in the form TIFF's DateTime asks for, fractions of a second dropped: 1500000 us gives
// "1970:01:01 00:00:01".
std::string tiff_datetime(std::int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
  return buf;
}

// Writes all `n` bytes at offset `at`, going on after short writes. pwrite does not move the
// descriptor's position.
bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, or the loop could spin forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

}  // namespace

// The handlers get `this`, so the object must stay in place and outlive each handle opened with
// `opts`.
TiffMessages::TiffMessages() : opts(TIFFOpenOptionsAlloc()) {
  if (opts) {
    TIFFOpenOptionsSetErrorHandlerExtR(opts, collect_error, this);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, ignore_warning, this);
  }
}

TiffMessages::~TiffMessages() {
  if (opts) TIFFOpenOptionsFree(opts);
}

// A borrowed `storage` must outlive this object. Clearing a vector keeps its capacity, which is
// what makes the reuse worthwhile.
TiffFile::TiffFile(PlacedFile* file, std::vector<std::uint8_t>* storage)
    : file_(file), held_(storage ? storage : &own_) {
  held_->clear();
}

TiffFile::~TiffFile() {
  discard_ = true;  // whatever the library still writes goes nowhere
  close();
}

bool TiffFile::open(std::string* error) {
  if (tif_ || failed_) {
    *error = "the TIFF file is already started";
    return false;
  }
  // "w" creates, "l" forces little-endian. The callbacks are qualified because inside the class
  // the plain names would find the members instead.
  tif_ = TIFFClientOpenExt(file_->temp_path().c_str(), "wl", this, varox::detail::io_read, varox::detail::io_write,
                           varox::detail::io_seek, io_close, varox::detail::io_size, io_map, io_unmap, messages_.opts);
  if (!tif_) {
    failed_ = true;
    *error = messages_.error.empty() ? "cannot start a TIFF" : messages_.error;
  }
  return tif_ != nullptr;
}

// TIFFClose may still call io_write, so this has to come before the last put(). With the pointer
// cleared, a second call does nothing and add_page() refuses.
void TiffFile::close() {
  if (tif_) TIFFClose(tif_);
  tif_ = nullptr;
}

// TIFFSetField is variadic, hence the explicit 32-bit casts. Rows per strip equal to the height
// makes the image a single strip, the strip 0 that add_page() writes.
bool TiffFile::set_tags(int width, int height, const TiffTags& tags) {
  const std::string when = tiff_datetime(tags.time_us);
  bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
            TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) &&
            TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height)) &&
            TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, tags.description.c_str()) &&
            TIFFSetField(tif_, TIFFTAG_DATETIME, when.c_str()) &&
            TIFFSetField(tif_, TIFFTAG_SOFTWARE, software_version());
  if (ok && !tags.make.empty()) ok = TIFFSetField(tif_, TIFFTAG_MAKE, tags.make.c_str());
  if (ok && !tags.model.empty()) ok = TIFFSetField(tif_, TIFFTAG_MODEL, tags.model.c_str());
  // Written only when both directions are known; otherwise the unit is left out as well.
  if (ok && tags.x_resolution > 0 && tags.y_resolution > 0)
    ok = TIFFSetField(tif_, TIFFTAG_XRESOLUTION, tags.x_resolution) &&
         TIFFSetField(tif_, TIFFTAG_YRESOLUTION, tags.y_resolution) &&
         TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  return ok;
}

// `row_stride` counts pixels, not bytes. The page only reaches memory here; put() moves it to the
// file.
bool TiffFile::add_page(int width, int height, const std::uint16_t* pixels, std::size_t row_stride,
                        const TiffTags& tags, std::string* error) {
  if (!pixels || width <= 0 || height <= 0 || row_stride < static_cast<std::size_t>(width)) {
    *error = "no image to write";
    return false;
  }
  if (!tif_ || discard_ || failed_) {
    *error = "the TIFF file takes no more pages";
    return false;
  }
  // The lengths to which both buffers are cut back if the page fails.
  const std::size_t held_before = held_->size(), patches_before = patches_.size();
  // Two bytes per pixel: 640 x 480 gives rows of 1280 bytes and a strip of 614400.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 2;
  const std::size_t strip = row_bytes * static_cast<std::size_t>(height);
  // One strip of the whole image; a contiguous image is handed over as it is
  // (the library only reads it when there is no compression and no byte swap).
  std::vector<std::uint16_t> packed;
  const std::uint16_t* strip_px = pixels;
  // Padding between rows must not enter the strip. With width 3 and stride 4, the second row is
  // read from pixel 4 and packed at pixel 3.
  if (row_stride != static_cast<std::size_t>(width)) {
    packed.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      std::memcpy(packed.data() + static_cast<std::size_t>(y) * width,
                  pixels + static_cast<std::size_t>(y) * row_stride, row_bytes);
    strip_px = packed.data();
  }
  // An older message would otherwise be kept as the first one and reported for this page.
  messages_.error.clear();
  // The tags come first because the library lays out the strip from them; the directory comes
  // last, as it records where the strip went.
  bool ok = set_tags(width, height, tags) &&
            TIFFWriteEncodedStrip(tif_, 0, const_cast<std::uint16_t*>(strip_px), static_cast<tmsize_t>(strip)) ==
                static_cast<tmsize_t>(strip) &&
            TIFFWriteDirectory(tif_) == 1;
  if (!ok) {
    // Nothing of the page stays, not even a link to it; the library's idea
    // of the file is no longer the file's, so it takes no more pages (the
    // pages before are kept).
    held_->resize(held_before);
    patches_.resize(patches_before);
    // Set before close(), since TIFFClose tries to flush what is pending and io_write must refuse
    // it, or bytes of the dropped page would be held again.
    discard_ = true;
    close();
    *error =
        "TIFF page could not be formed: " + (messages_.error.empty() ? std::string("library error") : messages_.error);
  }
  return ok;
}

bool TiffFile::put(std::string* error) {
  if (failed_) {
    *error = "the TIFF file ended after a failure";
    return false;
  }
  const int fd = file_->fd();
  bool ok = file_->write_all(held_->data(), held_->size(), error);
  // Applied in the order they were made, so that of two writes to the same place the later one
  // wins, as it does in io_read.
  for (std::size_t i = 0; ok && i < patches_.size(); ++i) {
    ok = pwrite_all(fd, patches_[i].bytes.data(), patches_[i].bytes.size(), patches_[i].at);
    if (!ok) *error = std::string("cannot link the pages: ") + std::strerror(errno);
  }
  if (!ok) {
    (void)::ftruncate(fd, static_cast<off_t>(size_));
    (void)::lseek(fd, static_cast<off_t>(size_), SEEK_SET);
    failed_ = true;
  } else {
    // The held bytes now count as file bytes, so io_size() is unchanged: 1000 in the file and 200
    // held become 1200 and 0. The library's offsets stay valid and pages can follow.
    size_ += held_->size();
  }
  held_->clear();
  patches_.clear();
  return ok;
}

// Puts a read together from the file, the held bytes and the patches. With size_ 100 and 50 held,
// 30 bytes from 90 are 10 from the file and 20 from the start of held_. A read is cut at
// io_size(), and at or past the end gives 0.
std::int64_t TiffFile::io_read(void* buf, std::int64_t n) {
  auto* out = static_cast<std::uint8_t*>(buf);
  const std::uint64_t from = pos_, end = std::min<std::uint64_t>(pos_ + static_cast<std::uint64_t>(n), io_size());
  if (end <= from) return 0;
  if (from < size_) {
    const std::size_t k = static_cast<std::size_t>(std::min(end, size_) - from);
    // The file holds size_ bytes, so even a short read here is an error; pos_ then stays put.
    if (::pread(file_->fd(), out, k, static_cast<off_t>(from)) != static_cast<ssize_t>(k)) return -1;
  }
  if (end > size_) {
    const std::uint64_t at = std::max(from, size_);
    std::memcpy(out + (at - from), held_->data() + (at - size_), static_cast<std::size_t>(end - at));
  }
  for (const Patch& p : patches_)  // what was written to the file's part reads back as written
    for (std::size_t i = 0; i < p.bytes.size(); ++i)
      if (p.at + i >= from && p.at + i < end) out[p.at + i - from] = p.bytes[i];
  pos_ = end;
  return static_cast<std::int64_t>(end - from);
}

// Splits a write at size_: with size_ 100, 30 bytes at 90 become a patch of 10 bytes and 20 held
// bytes.
std::int64_t TiffFile::io_write(const void* buf, std::int64_t n) {
  if (failed_ || discard_ || n < 0) return -1;
  const auto* in = static_cast<const std::uint8_t*>(buf);
  const std::uint64_t end = pos_ + static_cast<std::uint64_t>(n);
  if (pos_ < size_) {
    const std::uint64_t k = std::min(end, size_) - pos_;
    // Copied, as the buffer belongs to the library and the patch waits until put().
    patches_.push_back({pos_, std::vector<std::uint8_t>(in, in + k)});
  }
  if (end > size_) {
    const std::uint64_t at = std::max(pos_, size_);
    if (at - size_ == held_->size()) {  // appended, as nearly every write is
      held_->insert(held_->end(), in + (at - pos_), in + n);
    } else {
      // Overwrites held bytes or leaves a gap, which resize fills with zeros: with 10 held, 4
      // bytes at offset 12 grow it to 16 and bytes 10 and 11 are 0.
      if (end - size_ > held_->size()) held_->resize(static_cast<std::size_t>(end - size_));
      std::memcpy(held_->data() + (at - size_), in + (at - pos_), static_cast<std::size_t>(end - at));
    }
  }
  pos_ = end;
  return n;
}

// Only moves pos_; the descriptor is not touched. A negative offset arrives as a huge unsigned
// value, and the wrapping sum still comes out right. Positions past the end are allowed.
std::uint64_t TiffFile::io_seek(std::uint64_t off, int whence) {
  const std::uint64_t base = whence == SEEK_CUR ? pos_ : whence == SEEK_END ? io_size() : 0;
  pos_ = base + off;
  return pos_;
}

bool write_tiff_page_file(PlacedFile* file, int width, int height, const std::uint16_t* pixels, std::size_t row_stride,
                          const TiffTags& tags, std::vector<std::uint8_t>* storage, std::string* error) {
  TiffFile tiff(file, storage);
  if (!tiff.open(error) || !tiff.add_page(width, height, pixels, row_stride, tags, error)) return false;
  // Whatever the library writes while closing has to be held before put() empties the buffer.
  tiff.close();
  return tiff.put(error);
}

}  // namespace varox::detail
