// Frames the camera completed but the readout never got. In run-till-abort
// the camera goes on acquiring while the plug-in is busy, and the readout
// takes the newest frame, so every frame completed in between is gone. After
// each readout the camera's own count of the frames it acquired in this
// series is compared with the frames read; the difference, summed over the
// series of the run, is FRAMES.LOST. The frame handed over next carries it in
// its metadata. The same count tells a wait that reports a frame already
// read from one that brings a new frame. The count is an optional call of the
// camera library: without it FRAMES.LOST reads -1 (unknown) and every wait
// is taken as a new frame.
#include <algorithm>
#include <climits>

#include "eq_quorin.h"

// A new series of the camera: a new run starts every count again, a restart
// within the run (a setting changed, a failed wait) keeps what was lost.
void EqFctQuorin::lost_frames_series_started() {
  LostFrames& l = lost_frames;
  if (lost_frames_new_run.exchange(false)) {
    l = LostFrames{};
    const int start = optional_calls().has(quorin_sdk::Optional::GetNumberFramesAcquired) ? 0 : kFramesLostUnknown;
    if (frames_lost_.value() != start) frames_lost_.set_value(start);
    return;
  }
  l.earlier += l.lost;
  l.reads = 0;
  l.lost = 0;
  l.counted = -1;
}

// The camera's count of the frames of this series, -1 when it cannot tell
// (a failure said once per run; a library without the call is said at
// bring-up). The query's result is not published: a failure here takes no
// image away.
std::int64_t EqFctQuorin::frames_acquired() {
  const QcamGetNumberFramesAcquiredFn count = optional_calls().frames_acquired();
  if (count == nullptr) return -1;
  LostFrames& l = lost_frames;
  int32_t acquired = 0;
  const int ret = (int)count(&acquired);
  if (ret == QCAM_SUCCESS) return acquired;
  if (!l.no_count_said) {
    say("save_data(): The camera does not tell how many frames it acquired, FRAMES.LOST stays %d: Error: %s",
        frames_lost_.value(), status_text(ret));
    l.no_count_said = true;
  }
  return -1;
}

// After a wait of the series returned: true when the camera has completed no
// frame since the count taken after the last readout. The camera reports
// each frame it completes, also one completed during the previous readout,
// and its newest frame may then be the one already read and published.
bool EqFctQuorin::frame_already_read() {
  LostFrames& l = lost_frames;
  if (l.counted < 0) return false;
  const std::int64_t acquired = frames_acquired();
  return acquired >= 0 && acquired <= l.counted;
}

// The newest frame of the series, counted when it has been read.
bool EqFctQuorin::read_series_frame(Readout& r) {
  if (read_pixels(r)) return true;
  lost_frames_after_readout(frames_acquired());
  return false;
}

// After a frame was read, with the camera's count then (-1: unknown, and
// FRAMES.LOST stays as it is).
void EqFctQuorin::lost_frames_after_readout(std::int64_t acquired) {
  LostFrames& l = lost_frames;
  ++l.reads;
  l.counted = acquired;
  if (acquired < 0) return;
  l.lost = std::max<std::int64_t>(0, acquired - l.reads);
  const int shown = static_cast<int>(std::min<std::int64_t>(l.earlier + l.lost, INT_MAX));
  if (frames_lost_.value() != shown) frames_lost_.set_value(shown);
}
