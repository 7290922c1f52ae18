// The seam between the frame pipeline and file formats.
//
// A writer opens a series (one acquisition run), writes frames with their
// metadata and closes the series. A per-frame format makes one file for each
// frame; a per-run format keeps one file open for the whole series. Writers
// never place files themselves: they write into a PlacedFile, which appears
// under its final name only once complete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varox/frame.h"

namespace varox::detail {

// A file written under a temporary name in its final directory and moved into
// place by commit(); never a partial file under the final name. A file that
// is neither committed nor kept is removed.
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
  // For a library that made the file again under temp_path(): the handle
  // follows the library's file, so vanished() and rescue() see its content.
  bool follow(std::string* error);
  // Writes all of `bytes` (few large writes); false with a reason.
  bool write_all(const void* bytes, std::size_t n, std::string* error);
  // Moves the file into place (after closing it); false with a reason.
  bool commit(std::string* error);
  // Keeps a file whose writing failed, as "NAME.incomplete.EXT" (numbered
  // like commit()); false with a reason (the temporary name then stays).
  bool keep_incomplete(std::string* error);
  const std::string& final_path() const { return placed_; }  // after commit() or keep_incomplete()

  // Bytes the file can still grow by: the room left on its file system
  // (for an unprivileged user) and below the process's file-size limit.
  std::uint64_t room() const;

  // True when the temporary file lost its name (its directory was removed):
  // what is written to it is then lost unless rescued.
  bool vanished() const;
  // Makes the directory again and copies the unnamed file's whole content
  // into a new temporary file there, which commit() then places.
  bool rescue(std::string* error);

 private:
  bool link_into_place(const std::string& path, std::string* error);

  std::string path_, tmp_, placed_;
  bool replace_;
  bool keep_ = false;
  int fd_ = -1;
};

// A run's frames so far, as a file records them at its end.
struct RunCounts {
  std::uint64_t written = 0;  // in files (this file's included)
  std::uint64_t dropped = 0;  // handed over for files, but the writer was behind
  std::uint64_t errors = 0;   // lost because writing failed
};

// The series a writer is asked to open.
struct SeriesInfo {
  std::string location;
  std::uint64_t run = 0;
  std::int64_t start_utc_us = 0;
  // FILE.FRAMES: 1 a file per frame, N > 1 files of N frames, 0 a file per
  // run. A format that keeps a run in one file takes 1 as 0.
  int frames_per_file = 1;
  // The run's counts as the caller accounted them before the writer call in
  // progress (empty: none known).
  std::function<RunCounts()> counts = nullptr;
};

struct WriteResult;
// The run's counts at the end of a file, the call in progress included.
RunCounts run_counts(const SeriesInfo& series, const WriteResult& in_progress);

// The name (without extension) of a series' `n`-th file (1, 2, ...) from
// the expanded template `base`: its "{file}" becomes n (4 digits); a template
// without one gets "_n" when a run is cut into files of several frames.
std::string series_file_base(const std::string& base, std::uint64_t n, bool numbered);

// What a writer call did with the frames handed to it so far. A frame counts
// as written only once it is in a file (a writer may hold frames back and put
// several into the file at once); a lost frame will never be in one.
struct WriteResult {
  std::uint64_t settled = 0;       // frames put into a file by this call
  std::uint64_t lost = 0;          // frames given up by this call
  std::vector<std::string> files;  // files completed by this call (final names)
  std::string error;               // why frames were lost

  void lose(std::uint64_t n, std::string why) {
    lost += n;
    if (error.empty()) error = std::move(why);
  }
};

class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  virtual const char* extension() const = 0;  // e.g. ".tiff"

  virtual bool open_series(const SeriesInfo& series, std::string* error) = 0;
  // Takes one frame. `base` is the expanded file-name template of this frame
  // without extension (a per-run file takes its first frame's).
  virtual void write_frame(const Frame& frame, const std::string& base, WriteResult* result) = 0;
  // Puts every frame held back into the file (called when the writer is idle).
  virtual void flush(WriteResult* result) { (void)result; }
  // Ends the series: every frame held back is settled or lost.
  virtual void close_series(WriteResult* result) = 0;
};

// The formats FILE.FORMAT names. Each format's file registers itself at load
// time with one line:
//   [[maybe_unused]] const bool registered = register_image_format({"name", make});
struct ImageFormat {
  const char* name;  // FILE.FORMAT value
  std::unique_ptr<ImageWriter> (*make)();
};
bool register_image_format(const ImageFormat& format);

// The writer for a FILE.FORMAT value (null when unknown), and the known values.
std::unique_ptr<ImageWriter> make_image_writer(std::string_view format);
bool image_format_known(std::string_view format);
std::vector<std::string> image_writer_formats();

}  // namespace varox::detail
