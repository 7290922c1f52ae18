// Flat-field and background correction in software, a stage of the frame
// pipeline before the consumers that choose it (CORR.USE: the statistics,
// the files, the stream): each pixel becomes
//   clip(round((raw - dark) * mean(flat) / flat), 0, 65535)
// with the dark (CORR.DARK: the location's background image, or one averaged
// from CORR.DARK.TAKE frames) and the flat field (CORR.FLAT: a 16-bit TIFF in
// the data directory, or one averaged from CORR.FLAT.TAKE frames, the dark
// subtracted) that fit the frame. The other consumers get the raw frame; the
// camera's own background subtraction (BKG.SUBST) is not touched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame_stats.h"

class bcam_base;

namespace varox {
struct Frame;
}

namespace varox::detail {

class FramePipeline;

// Which consumers take the corrected frames.
struct CorrectionUse {
  bool stats = false, files = false, stream = false;
};
// CORR.USE: blank- or comma-separated "stats", "files", "stream" (or none).
bool parse_correction_use(std::string_view text, CorrectionUse* out, std::string* error);
// CORR.FLAT.FILE: a relative path without "..", inside the data directory.
bool check_correction_file(std::string_view text, std::string* error);

// A dark or a flat with the geometry of the frames it was made from (or of
// the whole sensor, unbinned: it then fits any unbinned region of it).
struct CorrectionImage {
  int width = 0, height = 0, x_start = 1, y_start = 1, hbin = 1, vbin = 1;
  bool whole_sensor = false;
  bool size_only = false;     // fits frames of its size whatever their place (a flat from a file)
  std::vector<float> values;  // dark: counts; flat: gain mean / flat (0 where flat <= 0)
  std::string source;         // what it is, for CORR.STATE
};

// Its values for a frame of geometry `g` (cropped from a whole-sensor image),
// or false (with the reason) when it does not fit the frame.
bool values_for(const CorrectionImage& ref, const FrameGeometry& g, std::vector<float>* out, std::string* why);
// A flat's gains from its averaged values: mean / value, 0 where value <= 0.
std::vector<float> flat_gains(const std::vector<float>& flat);
// The corrected pixels; `dark` or `gain` may be null (no dark, no flat).
void correct_pixels(const std::uint16_t* raw, std::size_t n, const float* dark, const float* gain, std::uint16_t* out);

// The frame each consumer takes (the raw one, or its corrected copy).
struct Corrected {
  std::shared_ptr<const Frame> stats, files, stream;
};

class CorrectionStage {
 public:
  explicit CorrectionStage(bcam_base* cam) : cam_(cam) {}
  // For each frame handed over (by the readout or the output thread, one at
  // a time in the frames' order; serialised here all the same): follows the
  // CORR.* settings, adds the raw frame to a dark or flat being taken, and
  // makes the corrected copy when the correction is on and fits the frame.
  Corrected apply(const std::shared_ptr<const Frame>& raw, FramePipeline& pipeline);
  // A dark or flat field is being taken: it wants every frame, whether or
  // not a consumer does. Any thread.
  bool taking() const;

 private:
  struct Take {
    int wanted = 0, count = 0;
    FrameGeometry g;
    std::vector<std::uint32_t> sums;
  };
  bool take(Take& t, int wanted, const Frame& raw, const FrameGeometry& g);
  void finish_dark(const FrameGeometry& g);
  void finish_flat(const FrameGeometry& g);
  void follow_flat_file();
  const CorrectionImage* dark_in_use();
  const CorrectionImage* flat_in_use() const;
  bool prepare(const FrameGeometry& g);
  void show_state(const std::string& text);

  bcam_base* cam_;
  std::mutex mx_;  // taken by apply(): the members below

  Take dark_take_, flat_take_;
  CorrectionImage dark_taken_, flat_taken_, flat_file_, background_;
  std::shared_ptr<const void> background_of_;  // the background image background_ was made from
  std::string flat_file_text_ = "\x01";        // CORR.FLAT.FILE loaded last (none yet)
  std::uint64_t generation_ = 0;               // counts the changes of the images above
  std::vector<float> dark_, gain_;             // for the frames of geometry_
  FrameGeometry geometry_;
  std::uint64_t prepared_ = ~0ull;               // generation dark_ and gain_ came from
  int prepared_dark_ = -1, prepared_flat_ = -1;  // CORR.DARK and CORR.FLAT then
  bool fits_ = false;
  std::string why_;  // when it does not fit
  std::string state_;
};

}  // namespace varox::detail
