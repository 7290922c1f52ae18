// The one place that fills a frame's metadata from the location's state.
#pragma once

#include <span>
#include <utility>

#include "varox/bcam_base.h"
#include "varox/frame.h"

namespace varox::detail {

// Everything but run, index, start times and frames_lost (the pipeline's own).
// A value of a feature the camera lacks is left out: NaN or "", its key in
// FrameMeta::absent.
void fill_frame_meta(const bcam_base& cam, int width, int height, FrameMeta* meta);

// The metadata keys filled from the camera's declared properties, with their
// type (number, integer or text).
std::span<const std::pair<const char*, MetaType>> declared_meta_keys();

// The version text written into files and metadata.
const char* software_version();

}  // namespace varox::detail
