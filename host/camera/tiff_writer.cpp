// TIFF through the writer seam: one file per frame, the metadata as JSON in
// ImageDescription, and the table of known formats.
#include <functional>

#include "image_writer.h"

namespace varox::detail {

namespace {

// Each frame becomes a complete file of its own, so opening and closing a series have nothing to
// do.
class TiffWriter : public ImageWriter {
 public:
  const char* format() const override { return "tiff"; }
  const char* extension() const override { return ".tiff"; }
  bool file_per_frame() const override { return true; }
  bool open_series(const SeriesInfo&, std::string*) override { return true; }

  // base is the path without extension. Since replace is false, *written can differ from base plus
  // ".tiff". Calls on one writer must not overlap, because they share bytes_. On failure *written
  // is left alone.
  bool write_frame(const Frame& f, const std::string& base, std::string* written, std::string* error) override {
    TiffTags tags;
    tags.description = frame_meta_json(f.meta);
    tags.make = f.meta.camera_model;
    tags.model = f.meta.head_model;
    tags.time_us = f.meta.readout_utc_us;
    PlacedFile file(base + extension(), false);
    // f.pixels has no gaps between rows, so the stride is the width and the encoder needs no
    // packed copy.
    if (!encode_tiff16(f.width, f.height, f.pixels.data(), static_cast<std::size_t>(f.width), tags, &bytes_, error) ||
        !file.open(error) || !file.write_all(bytes_.data(), bytes_.size(), error) || !file.commit(error))
      return false;
    *written = file.final_path();
    return true;
  }

  bool close_series(std::string*, std::string*) override { return true; }

 private:
  std::vector<std::uint8_t> bytes_;  // kept: the next frame reuses the storage
};

// make builds a new writer at each call, so series do not share buffers.
struct FormatRow {
  const char* name;
  std::function<std::unique_ptr<ImageWriter>()> make;
};

// One row per file format.
const FormatRow kFormats[] = {
    {"tiff", [] { return std::make_unique<TiffWriter>(); }},
    {"hdf5", [] { return make_hdf5_writer(false); }},
    {"hdf5-deflate", [] { return make_hdf5_writer(true); }},
    {"fits", [] { return make_fits_writer(false); }},
    {"fits-cube", [] { return make_fits_writer(true); }},
};

}  // namespace

// The name must match exactly, including case; an unknown one gives null, which the caller has to
// check.
std::unique_ptr<ImageWriter> make_image_writer(std::string_view format) {
  for (const FormatRow& r : kFormats)
    if (format == r.name) return r.make();
  return nullptr;
}

// Reads the same table as make_image_writer(), so a new row is both listed and accepted.
std::vector<std::string> image_writer_formats() {
  std::vector<std::string> names;
  for (const FormatRow& r : kFormats) names.emplace_back(r.name);
  return names;
}

}  // namespace varox::detail
