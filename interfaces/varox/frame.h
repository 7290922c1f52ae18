// A frame of the host's frame pipeline: the pixels of one handed-over image
// and everything that describes it, taken when it was handed over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varox/image_pixels.h"

namespace varox {

struct FrameMeta;
std::string frame_meta_json(const FrameMeta& meta);

// The metadata's JSON, built once for a frame whose metadata no longer
// changes (the pipeline freezes it when the frame is shared), so that the
// file writer and the stream share one. A copy starts afresh.
class MetaJsonOnce {
 public:
  MetaJsonOnce() = default;
  MetaJsonOnce(const MetaJsonOnce&) {}
  MetaJsonOnce& operator=(const MetaJsonOnce&) {
    forget();
    return *this;
  }
  void freeze() {
    std::lock_guard<std::mutex> lk(mx_);
    frozen_ = true;
  }
  void forget() {
    std::lock_guard<std::mutex> lk(mx_);
    frozen_ = built_ = false;
    json_.clear();
  }

 private:
  friend std::string frame_meta_json(const FrameMeta& meta);
  mutable std::mutex mx_;
  mutable std::string json_;
  mutable bool built_ = false;
  bool frozen_ = false;
};

// Numbers the camera does not have are NaN (written as null), texts "";
// the keys of values of features the camera lacks are in `absent`.
struct FrameMeta {
  // Identity and time
  std::string location;
  std::uint64_t run = 0;       // acquisition run of this location (1, 2, ...)
  std::uint32_t frame = 0;     // FRAME.COUNTER
  std::uint64_t event = 0;     // event number
  std::uint64_t index = 0;     // frame of the run handed to the pipeline (1, 2, ...)
  std::int64_t start_utc_us = 0, start_mono_us = 0;      // the run's first frame
  std::int64_t readout_utc_us = 0, readout_mono_us = 0;  // hand-over
  std::int64_t frames_lost = 0;  // frames the camera made but nobody read, so far in the run

  // Exposure and modes
  double exposure_s = 0, accumulation_cycle_s = 0, accumulations = 0;
  int acq_mode = 0, read_mode = 0, trigger_mode = 0;
  std::string acq_mode_name, read_mode_name, trigger_mode_name;

  // Geometry: region (1-based, inclusive), binning, crop mode, image size
  int x_start = 0, x_end = 0, y_start = 0, y_end = 0, hbin = 1, vbin = 1;
  double crop_mode = 0;
  int width = 0, height = 0;
  int sensor_width = 0, sensor_height = 0;  // MAX.WIDTH, MAX.HEIGHT
  bool spectrum = false;

  // Sensor and camera
  double temperature_c = 0, set_point_c = 0;
  std::string temperature_status;
  std::string camera_model, serial_number, head_model;
  std::string hs_speed, vs_speed, preamp_gain;
  double em_gain = 0, em_gain_mode = 0;
  std::string em_gain_mode_name;
  bool intensified = false;
  double mcp_gain = 0, mcp_gate = 0, gate_delay = 0, gate_width = 0, gate_mode = 0;
  std::string shutter;
  bool background_subtracted = false;
  std::string background_state;
  std::string software_correction;  // what the server's correction did to the pixels ("": they are as read)
  std::string correction_dark, correction_flat;  // the dark and flat it used, by name or take time ("": none)
  int bit_depth = 0;
  std::string software;

  // Keys (as in the JSON) of values the camera does not have: written as
  // null, or left out where a format has no null.
  std::vector<std::string> absent;
  bool has(std::string_view key) const { return std::find(absent.begin(), absent.end(), key) == absent.end(); }

  MetaJsonOnce json;  // see frame_meta_json()

  // The reading of the location's settings the fields above hold, beside the
  // frame's own (identity, times, counters): a pool frame that holds the
  // reading still in force is not filled again (0: none known).
  std::uint64_t settings_id = 0;
};

// STATS.REGIONS as a frame carries it: the text, and the number of times
// the location had stored it when it was read (0: not known), so that a
// consumer that has the regions of that number already compares no texts.
struct RegionsText {
  std::string text;
  std::uint64_t version = 0;
  RegionsText() = default;
  RegionsText(std::string t, std::uint64_t v = 0) : text(std::move(t)), version(v) {}
  RegionsText(const char* t) : text(t) {}
  operator std::string_view() const { return text; }
};

struct Frame {
  FrameMeta meta;
  bool capture = false;  // one of the frames a CAPTURE.COUNT request asked for
  std::uint64_t capture_id = 0;  // which request (1, 2, ...; 0: none)
  bool stats = false;            // statistics on (STATS.ON) when it was handed over
  RegionsText stats_regions;     // STATS.REGIONS then, for writers that keep statistics
  bool corrected = false;        // the pixels are corrected in software (CORR.ON), not as read
  int width = 0, height = 0;
  // width * height values, row by row: its own, or a buffer lent to the frame
  ImagePixels pixels;
};

// The whole metadata as one JSON object (keys as the member names); built
// once for frozen metadata.
std::string frame_meta_json(const FrameMeta& meta);

}  // namespace varox
