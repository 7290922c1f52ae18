// The one place that fills a frame's metadata from the location's state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "varox/bcam_base.h"
#include "varox/frame.h"

namespace varox::detail {

// The camera's properties that fill keyed metadata, found once and kept while
// the location's property set and the camera's capabilities stay the same
// (properties come and go with the camera), so that a frame's metadata does
// not search every property. One per location; safe to share between threads.
class MetaIndex {
 public:
  MetaIndex();
  ~MetaIndex();
  MetaIndex(const MetaIndex&) = delete;
  MetaIndex& operator=(const MetaIndex&) = delete;
  // Times the index was built (for tests of when it is rebuilt).
  std::uint64_t builds() const;
  // Times the settings part of the metadata was read (see fill_frame_meta()).
  std::uint64_t settings_readings() const;
  struct State;  // frame_meta.cpp's

 private:
  friend void fill_frame_meta(const bcam_base&, int, int, FrameMeta*, MetaIndex*);
  std::unique_ptr<State> st_;
};

// Everything but run, index, start times and frames_lost (the pipeline's own).
// A value of a feature the camera lacks is left out: NaN or "", its key in
// FrameMeta::absent. Without an index, the properties are searched afresh.
// With one, the settings (all but the frame's own identity and times) are
// read once and kept until a value behind them is stored, and copied only
// into a frame that holds another reading (FrameMeta::settings_id).
void fill_frame_meta(const bcam_base& cam, int width, int height, FrameMeta* meta, MetaIndex* index = nullptr);

// The metadata keys filled from the camera's declared properties, with their
// type (number, integer or text).
std::span<const std::pair<const char*, MetaType>> declared_meta_keys();

// The version text written into files and metadata.
const char* software_version();

// A keyed reading (a value the camera reports, not a setting) never stored
// since the property was made: it holds its initial value, not a
// measurement (a sensor temperature the camera has not reported yet, as on a
// camera acquiring since bring-up that cannot read it while acquiring).
// Files, the API and the metrics give it as unknown, not as 0.
bool never_read(const D_fct& p);

}  // namespace varox::detail
