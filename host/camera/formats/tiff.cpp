// TIFF: one 16-bit file per frame, the metadata as JSON in ImageDescription.
#include "../image_writer.h"

namespace varox::detail {

namespace {

class TiffWriter : public ImageWriter {
 public:
  const char* extension() const override { return ".tiff"; }
  bool open_series(const SeriesInfo&, std::string*) override { return true; }

  void write_frame(const Frame& f, const std::string& base, WriteResult* result) override {
    TiffTags tags;
    tags.description = frame_meta_json(f.meta);
    tags.make = f.meta.camera_model;
    tags.model = f.meta.head_model;
    tags.time_us = f.meta.readout_utc_us;
    PlacedFile file(base + extension(), false);
    std::string error;
    if (!encode_tiff16(f.width, f.height, f.pixels.data(), static_cast<std::size_t>(f.width), tags, &bytes_, &error) ||
        !file.open(&error) || !file.write_all(bytes_.data(), bytes_.size(), &error) || !file.commit(&error))
      return result->lose(1, error);
    result->settled += 1;
    result->files.push_back(file.final_path());
  }

  void close_series(WriteResult*) override {}

 private:
  std::vector<std::uint8_t> bytes_;  // kept: the next frame reuses the storage
};

[[maybe_unused]] const bool registered =
    register_image_format({"tiff", [] { return std::unique_ptr<ImageWriter>(new TiffWriter); }});

}  // namespace

}  // namespace varox::detail
