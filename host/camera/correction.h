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

#include <atomic>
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
  bool stats = false, files = false, stream = false, live = false;
  bool any() const { return stats || files || stream || live; }
};
// CORR.USE: blank- or comma-separated "stats", "files", "stream", "live" (or none).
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
  std::string name;           // how the files name it ("taken <UTC time> (N frames)", "file <path>", ...)
  int frames = 0;             // taken: of how many frames, and when (UTC, microseconds)
  std::int64_t taken_us = 0;
  std::string less;  // a flat taken: the dark subtracted from it ("": none)
};

// "the dark of N frames taken <UTC time>" (a flat's: "... less <dark>").
std::string taken_source(const char* kind, const CorrectionImage& img);
// "taken <UTC time> (N frames)".
std::string taken_name(const CorrectionImage& img);
// Keeps a dark or flat taken (its values as averaged) in the location's data
// directory, a 32-bit float TIFF named for `kind` whose description holds its
// geometry; false (said on the log) when it cannot.
bool keep_correction_image(bcam_base& cam, const char* kind, const CorrectionImage& img,
                           const std::vector<float>& values);
// Loads the one kept for `kind` when it fits the sensor; false with the
// reason ("" when there is none).
bool load_correction_image(bcam_base& cam, const char* kind, CorrectionImage* img, std::string* why);
// Its path in the location's data directory.
std::string correction_image_path(const bcam_base& cam, const char* kind);

// Its values for a frame of geometry `g` (cropped from a whole-sensor image),
// or false (with the reason) when it does not fit the frame.
bool values_for(const CorrectionImage& ref, const FrameGeometry& g, std::vector<float>* out, std::string* why);
// A flat's gains from its averaged values: mean / value, 0 where value <= 0.
std::vector<float> flat_gains(const std::vector<float>& flat);
// The corrected pixels; `dark` or `gain` may be null (no dark, no flat).
// `out` overlaps none of the others.
void correct_pixels(const std::uint16_t* raw, std::size_t n, const float* dark, const float* gain, std::uint16_t* out);
// The loops it may run: portable, or 256-bit vectors where the processor has
// them (the best one there is is taken). Tests run each.
enum class CorrectLoop { portable, avx2 };
bool correct_loop_available(CorrectLoop loop);
void correct_pixels_with(CorrectLoop loop, const std::uint16_t* raw, std::size_t n, const float* dark,
                         const float* gain, std::uint16_t* out);

// Where a frame handed over goes (decided at the hand-over).
struct FrameRoute {
  bool to_file = false, to_stats = false, to_stream = false;
  std::uint64_t capture = 0;  // the capture it belongs to (0: none)
};

// The correction of the frames of one geometry, as the settings and images in
// force make it: shared, never changed, by the threads that correct.
struct CorrectionSetup {
  FrameGeometry g;
  bool applies = false;
  std::string what;                  // what it does ("less ..., divided by ..."), or why it does not apply
  std::string dark_name, flat_name;  // the dark and flat used, for the files ("": none)
  std::vector<float> dark, gain;     // empty: none
  void correct(const std::uint16_t* raw, std::size_t n, std::uint16_t* out) const {
    correct_pixels(raw, n, dark.empty() ? nullptr : dark.data(), gain.empty() ? nullptr : gain.data(), out);
  }
};

// The correction's images (the darks and flats taken, read or kept in the
// data directory) and the setups made of them. Any thread; the work on the
// images is serialised.
class CorrectionImages {
 public:
  explicit CorrectionImages(bcam_base* cam) : cam_(cam) {}
  // The setup for frames of geometry `g` (made again when the settings or an
  // image changed), and CORR.STATE says what it does.
  std::shared_ptr<const CorrectionSetup> setup_for(const FrameGeometry& g);
  // Adds a raw frame to a dark or flat being taken; the one taken last is
  // kept in the data directory.
  void feed_takes(const Frame& raw, const FrameGeometry& g);
  // A dark or flat field is being taken: it wants every frame.
  bool taking() const;
  // What takes corrected frames now (CORR.ON, CORR.USE); cheap, any thread.
  CorrectionUse in_force();
  // Says what the correction does (CORR.STATE), on a change only.
  void show_state(const std::string& text);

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
  void load_kept();
  const CorrectionImage* dark_in_use();
  const CorrectionImage* flat_in_use() const;
  std::shared_ptr<const CorrectionSetup> prepare(const FrameGeometry& g);

  bcam_base* cam_;
  std::mutex take_mx_;  // the takes
  Take dark_take_, flat_take_;

  std::mutex mx_;  // the members below
  CorrectionImage dark_taken_, flat_taken_, flat_file_, background_;
  std::string dark_kept_why_, flat_kept_why_;  // why a kept one was not loaded
  std::uint64_t kept_gen_ = 0;                 // data-directory generation + 1 the kept ones were looked for in
  std::shared_ptr<const void> background_of_;  // the background image background_ was made from
  std::string flat_file_text_ = "\x01";        // CORR.FLAT.FILE loaded last (none yet)
  std::uint64_t generation_ = 0;               // counts the changes of the images above
  std::shared_ptr<const CorrectionSetup> setup_;
  std::uint64_t prepared_ = ~0ull;               // generation setup_ came from
  int prepared_dark_ = -1, prepared_flat_ = -1;  // CORR.DARK and CORR.FLAT then

  std::mutex use_mx_;
  std::string use_text_ = "\x01";  // CORR.USE parsed last (none yet)
  CorrectionUse use_;

  std::mutex state_mx_;
  std::string state_;
  std::atomic<bool> off_shown_{false};  // state_ is "off"
};

// A corrected copy of `raw` (from the pool when it has room), its metadata
// naming the correction.
std::shared_ptr<const Frame> corrected_frame(const Frame& raw, const CorrectionSetup& setup, FramePipeline& pipeline);

}  // namespace varox::detail
