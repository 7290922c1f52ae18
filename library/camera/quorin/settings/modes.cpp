// Read mode, acquisition mode, image geometry, single track and crop mode.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "eq_quorin.h"

namespace {

// Mode number -> (capability mask the camera must show, display name).
using ModeTable = std::map<int, std::pair<int, std::string>>;

// A signed 32-bit result of arithmetic on requested values, computed wide so
// that extreme requests wrap instead of overflowing.
std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

// Takes the request through three steps: table lookup, capability test, SDK call. A number that
// fails one of the first two is withdrawn for good, while a failure of the SDK call leaves it
// pending.
bool EqFctQuorin::camera_set_read_mode() {
  // Built once, on the first call, also when two threads make it together.
  static const ModeTable modes = {
      {CAM_RMODE_FVB, {AC_READMODE_FVB, "Full Vertical Binning"}},
      {CAM_RMODE_MTRACK, {AC_READMODE_MULTITRACK, "Multi Track"}},
      {CAM_RMODE_RTRACK, {AC_READMODE_RANDOMTRACK, "Random-Track"}},
      {CAM_RMODE_STRACK, {AC_READMODE_SINGLETRACK, "Single track"}},
      {CAM_RMODE_IMAGE, {AC_READMODE_FULLIMAGE, "Full Image Read"}},
  };
  static std::atomic<bool> first{true};
  if (!gate(first, read_mode_)) return false;

  // Loaded once, so that the mode looked up, sent and accepted is the same even if a new request
  // comes in between.
  const int mode = read_mode_.new_val.load();
  const auto entry = modes.find(mode);
  if (entry == modes.end()) {
    say("Unsupported read mode: %d -> ignored", mode);
    return withdrawn(read_mode_);
  }
  // Both names are references into the static table, which is not changed after it is built, so
  // name.c_str() stays valid for the messages and the property text below.
  const auto& [mask, name] = entry->second;
  if (!has_cap(&QUORINCAPS::ulReadModes, static_cast<std::uint32_t>(mask))) {
    say("%s not available", name.c_str());
    return withdrawn(read_mode_);
  }

  // The stop comes after the two checks, so that an unknown or unavailable mode does not interrupt
  // a running acquisition.
  if (wait_for_abort(10)) say("set_read_mode(): Stopped aquisition to change mode");

  sdk_ret = (int)SetReadMode(mode);
  if (sdk_ret != QCAM_SUCCESS) {
    // The request stays pending: it is tried again in the next cycle.
    say_with_status("set_read_mode(): Failed to set read mode to: %d Error: ", mode);
    return true;
  }
  read_mode_str.printf("%s", name.c_str());
  accept(read_mode_, mode);
  return false;
}

// Uses the same table scheme as camera_set_read_mode(), but tests ulAcqModes and stops a running
// acquisition only when the SDK refuses because of it.
bool EqFctQuorin::camera_set_acquisition_mode() {
  static const ModeTable modes = {
      {CAM_AMODE_SINGLE, {AC_ACQMODE_SINGLE, "Single Scan"}},
      {CAM_AMODE_ACCUM, {AC_ACQMODE_ACCUMULATE, "Accumulation"}},
      {CAM_AMODE_KINET, {AC_ACQMODE_KINETIC, "Kinetic Series"}},
      {CAM_AMODE_FKINET, {AC_ACQMODE_FRAMETRANSFER, "Frame Transfer"}},
      {CAM_AMODE_TABORT, {AC_ACQMODE_VIDEO, "Video (Run Till Abort)"}},
  };
  static std::atomic<bool> first{true};
  if (!gate(first, acq_mode_)) return false;

  const int mode = acq_mode_.new_val.load();
  const auto entry = modes.find(mode);
  if (entry == modes.end()) {
    say("Unsupported acquisition mode: %d -> ignored", mode);
    return withdrawn(acq_mode_);
  }
  const auto& [mask, name] = entry->second;
  if (!has_cap(&QUORINCAPS::ulAcqModes, static_cast<std::uint32_t>(mask))) {
    say("%s Acquisition Mode not available", name.c_str());
    return withdrawn(acq_mode_);
  }

  // Tried before any stop: with no acquisition running the mode is set at once and nothing has to
  // be aborted.
  sdk_ret = (int)SetAcquisitionMode(mode);
  // A running series (run till abort) refuses the change: it is stopped and
  // the mode set again, or the request would wait for ever.
  if (sdk_ret == QCAM_ACQUIRING && wait_for_abort(10)) {
    say("set_acquisition_mode(): Stopped aquisition to change mode");
    // The second result replaces the first in sdk_ret, so the test below judges the retry. If the
    // abort did not succeed, QCAM_ACQUIRING is still there and the request stays pending.
    sdk_ret = (int)SetAcquisitionMode(mode);
  }
  if (sdk_ret != QCAM_SUCCESS) {
    // The request stays pending: it is tried again in the next cycle.
    say_with_status("set_acquisition_mode(): Failed to set acquisition mode to: %d Error: ", mode);
    return true;
  }
  return applied(acq_mode_, mode);
}

// Sends binning and region as one SetImage() call and withdraws all six requests when it fails, so
// that no part of a refused region comes into force. The values are not checked here; the SDK
// judges them.
bool EqFctQuorin::camera_set_image() {
  static std::atomic<bool> first{true};
  if (!gate(first, vbin_, hbin_, x_start_, x_end_, y_start_, y_end_)) return false;

  if (wait_for_abort(10)) say("set_image(): Stopped aquisition to change mode");

  const int hb = hbin_.new_val.load();
  const int vb = vbin_.new_val.load();
  const int xs = x_start_.new_val.load();
  const int xe = x_end_.new_val.load();
  const int ys = y_start_.new_val.load();
  const int ye = y_end_.new_val.load();
  // Kept in a local as well, so that the failure message prints the code of this call whatever is
  // stored in sdk_ret later.
  const int ret = (int)SetImage(hb, vb, xs, xe, ys, ye);
  sdk_ret = ret;
  if (ret != QCAM_SUCCESS) {
    char* t = cam_error_set();
    say("%s: SetImage(%d:%d:%d:%d:%d:%d) failed with %d (%s)", "camera_set_image", hb, vb, xs, xe, ys,
        ye, ret, t);
    return withdrawn(hbin_, vbin_, x_start_, x_end_, y_start_, y_end_);
  }

  // The single track follows the rows; when it fails it withdraws the row
  // requests, so the rows in force stay as they were.
  if (family().single_track) camera_set_strack();

  // The requests are read again instead of using the locals. After a withdrawal in
  // camera_set_strack() the row requests no longer hold the refused rows, while ys and ye still do
  // and would publish them.
  accept(hbin_, hbin_.new_val.load());
  accept(vbin_, vbin_.new_val.load());
  accept(x_start_, x_start_.new_val.load());
  accept(x_end_, x_end_.new_val.load());
  accept(y_start_, y_start_.new_val.load());
  return applied(y_end_, y_end_.new_val.load());
}

bool EqFctQuorin::camera_set_strack() {
  static std::atomic<bool> first{true};
  // camera_set_image() calls this before it accepts the rows, so that they are still pending when
  // this gate looks at them.
  if (!gate(first, y_start_, y_end_)) return false;

  const int ys = y_start_.new_val.load();
  const int ye = y_end_.new_val.load();
  // Rows 1 to 256 give height 255 and, as the division drops the half, centre 1 + 127 = 128. The
  // order of the rows is not checked: 10 to 4 gives height -6 and centre 7, and the SDK has to
  // judge that.
  const std::int32_t height = wrap32(std::int64_t{ye} - ys);
  const std::int32_t centre = wrap32(std::int64_t{ys} + height / 2);

  sdk_ret = (int)SetSingleTrack(centre, height);
  if (sdk_ret != QCAM_SUCCESS) {
    char* t = cam_error_set();
    say("set_image(): Failed to set SingelTrack Error: %s %d:%d", t, centre, height);
    return withdrawn(y_start_, y_end_);
  }
  say("SingelTrack set with: center:%d  height: %d", centre, height);
  accept(y_start_, ys);
  return applied(y_end_, ye);
}

// Works on its arguments alone, with no gate and no property, so each call reaches the SDK. True
// means failure.
bool EqFctQuorin::camera_set_track_parameters(int num, int height, int offset, int* botton, int* gap) {
  int scratch_bottom = 0, scratch_gap = 0;
  // A caller that does not need the bottom row or the gap may pass null: the SDK then writes into
  // a local that is dropped.
  int* p1 = botton != nullptr ? botton : &scratch_bottom;
  int* p2 = gap != nullptr ? gap : &scratch_gap;
  sdk_ret = (int)SetMultiTrack(num, height, offset, p1, p2);
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("set_track_parameters(): Failed to set track parameters Error: ");
    return true;
  }
  cam_error_set();
  return false;
}

// param must point to an array of int long enough for nm tracks. Only null and a count below 1 can
// be caught here, since the length is not passed. True means failure.
bool EqFctQuorin::camera_track_param(int nm, void* param) {
  if (nm <= 0 || param == nullptr) {
    say("track_param(): Invalid parameters");
    return true;
  }
  sdk_ret = (int)SetRandomTracks(nm, static_cast<int*>(param));
  if (sdk_ret != QCAM_SUCCESS) {
    say_with_status("track_param(): Failed to set Random Tracks: Error: ");
    return true;
  }
  cam_error_set();
  return false;
}

bool EqFctQuorin::camera_set_crop_mode() {
  static std::atomic<bool> first{true};
  if (!gate(first, crop_mode_)) return false;

  // The region comes from the requested geometry (settled by the image step).
  const int on = crop_mode_.new_val.load();
  const int xs = x_start_.new_val.load();
  const int ys = y_start_.new_val.load();
  // Both ends belong to the region, hence the + 1: rows 101 to 200 make a height of 100, and
  // columns 1 to 512 a width of 512.
  const int cropheight = wrap32(std::int64_t{y_end_.new_val.load()} - ys + 1);
  const int cropwidth = wrap32(std::int64_t{x_end_.new_val.load()} - xs + 1);
  const int vb = vbin_.new_val.load();
  const int hb = hbin_.new_val.load();

  if (has_set_function(AC_SETFUNCTION_EXTENDED_CROPMODE)) {
    // Vertical binning comes before horizontal here, the reverse of SetImage(). All are plain
    // ints, so the compiler would not notice a swap.
    sdk_ret = (int)SetIsolatedCropModeEx(on, cropheight, cropwidth, vb, hb, xs, ys);
    if (sdk_ret != QCAM_SUCCESS) {
      say_with_status("set_crop_mode(): Failed to set extended crop mode to %d: Error: ", on);
      // Only the crop request is withdrawn. The geometry was merely read here and belongs to
      // camera_set_image().
      return withdrawn(crop_mode_);
    }
  } else {
    say("Not supported AC_SETFUNCTION_EXTENDED_CROPMODE");
    say(" AC_SETFUNCTION_CROPMODE will be tried insted");
    if (!has_set_function(AC_SETFUNCTION_CROPMODE))
      return refuse_not_supported("Not supported AC_SETFUNCTION_CROPMODE either", crop_mode_);
    // This call has no arguments for the corner, so xs and ys count only through the height and
    // width computed from them.
    sdk_ret = (int)SetIsolatedCropMode(on, cropheight, cropwidth, vb, hb);
    if (sdk_ret != QCAM_SUCCESS) {
      say_with_status("set_crop_mode(): Failed to set crop mode to %d: Error: ", on);
      return withdrawn(crop_mode_);
    }
  }
  return applied(crop_mode_, on);
}
