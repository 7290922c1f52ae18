// Frames the camera completed but the readout never got. In run-till-abort
// the camera goes on acquiring while the plug-in is busy, and the readout
// takes the newest frame, so every frame completed in between is gone. After
// each readout the camera's own count of the frames it acquired in this
// series is compared with the frames read; the difference, summed over the
// series of the run, is FRAMES.LOST. The frame handed over next carries it in
// its metadata.
#include <algorithm>
#include <climits>

#include "eq_quorin.h"

// A new series of the camera: a new run starts every count again, a restart
// within the run (a setting changed, a failed wait) keeps what was lost.
void EqFctQuorin::lost_frames_series_started() {
  LostFrames& l = lost_frames;
  if (lost_frames_new_run.exchange(false)) {
    l = LostFrames{};
    if (frames_lost_.value() != 0) frames_lost_.set_value(0);
    return;
  }
  l.earlier += l.lost;
  l.reads = 0;
  l.lost = 0;
}

// After a frame was read. A camera that cannot count (an older model, an
// error) leaves FRAMES.LOST as it is; that is said once per run. The query's
// result is not published: the image itself was read.
void EqFctQuorin::lost_frames_after_readout() {
  LostFrames& l = lost_frames;
  ++l.reads;
  int32_t acquired = 0;
  const int ret = (int)GetNumberFramesAcquired(&acquired);
  if (ret != QCAM_SUCCESS) {
    if (!l.no_count_said) {
      say("save_data(): The camera does not tell how many frames it acquired, FRAMES.LOST stays %d: Error: %s",
          frames_lost_.value(), status_text(ret));
      l.no_count_said = true;
    }
    return;
  }
  // A frame read twice (no newer one in between) is not a frame gained.
  l.lost = std::max<std::int64_t>(0, std::int64_t{acquired} - l.reads);
  const int shown = static_cast<int>(std::min<std::int64_t>(l.earlier + l.lost, INT_MAX));
  if (frames_lost_.value() != shown) frames_lost_.set_value(shown);
}
