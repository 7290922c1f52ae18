// The one place that fills a frame's metadata from the location's state.
#pragma once

#include "varox/bcam_base.h"
#include "varox/frame.h"

namespace varox::detail {

// Everything but run, index, start times and frames_lost (the pipeline's own).
void fill_frame_meta(const bcam_base& cam, int width, int height, FrameMeta* meta);

// The version text written into files and metadata.
const char* software_version();

}  // namespace varox::detail
