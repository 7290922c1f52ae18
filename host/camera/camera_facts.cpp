// What the camera class publishes of its camera for the layers above it, and
// the declarations of the camera base's own properties.
#include <array>
#include <iterator>
#include <vector>

#include "stats_stage.h"
#include "varox/bcam_base.h"

// The values of the camera are replaced as a whole under facts_mx_, so a reader holding that lock
// can't see the functions of one call with the intensified flag of another. The frame_count of the
// capabilities isn't filled in here; capabilities() works it out at each call.
void bcam_base::publish_capabilities(std::uint32_t set_functions, std::uint32_t features, bool intensified) {
  std::lock_guard<std::mutex> lk(facts_mx_);
  caps_ = {true, set_functions, features};
  intensified_ = intensified;
  // Raised while facts_mx_ is still held: whoever sees the new number and then takes the lock
  // finds these values or later ones, not the previous ones.
  facts_gen_.fetch_add(1, std::memory_order_acq_rel);
}

// With the camera down the caller gets default capabilities, although caps_ still holds what was
// published last. Otherwise it gets a copy, completed outside the lock from the lost-frame
// property: -1 gives frame_count false, while 0 (counted, nothing lost) gives true.
varox::CameraCapabilities bcam_base::capabilities() const {
  if (!camera_up.load()) return {};
  varox::CameraCapabilities c;
  {
    // The lock covers just the copy; frame_count is then set in that copy, and caps_ stays as
    // published.
    std::lock_guard<std::mutex> lk(facts_mx_);
    c = caps_;
  }
  // Without the library's frame count the lost-frame count reads -1, unknown.
  c.frame_count = frames_lost_.value() >= 0;
  return c;
}

// Unlike capabilities(), this doesn't look at camera_up: it returns what was published last, also
// while the camera is down.
bool bcam_base::camera_intensified() const {
  std::lock_guard<std::mutex> lk(facts_mx_);
  return intensified_;
}

// Shares facts_gen_ with publish_capabilities(), so one number tells of a change in either. It
// rises at each call, even when the serial is the same as before.
void bcam_base::set_camera_serial(const std::string& serial) {
  std::lock_guard<std::mutex> lk(facts_mx_);
  serial_ = serial;
  facts_gen_.fetch_add(1, std::memory_order_acq_rel);
}

// Returns a copy made under the lock, not a reference, since set_camera_serial() may rewrite
// serial_ at any moment after it.
std::string bcam_base::camera_serial() const {
  std::lock_guard<std::mutex> lk(facts_mx_);
  return serial_;
}

namespace {

using varox::MetaType;
using varox::PropertyDeclaration;
using varox::PropertyInfo;

// The helpers take the group first so that the unit can be left out, while PropertyInfo wants the
// unit first: reading("geometry", "px") becomes {"px", "geometry", false}. The flag is all that
// differs between the two. A row that needs more than these three values, such as IMAGE.RATE,
// spells out its PropertyInfo.
constexpr PropertyInfo setting(const char* group, const char* unit = "") { return {unit, group, true}; }
constexpr PropertyInfo reading(const char* group, const char* unit = "") { return {unit, group, false}; }

// The camera base's own properties. The frame metadata reads the camera
// base's values from its members, so none has a metadata key.
constexpr PropertyDeclaration kHostProperties[] = {
    {"ERROR.CODE", reading("status")},
    {"ERROR.TEXT", reading("status")},
    {"CAMERA.STATUS", reading("status")},
    {"EXT.TRIGGER.OPTION", setting("trigger")},
    {"CAMERA.ID", setting("status")},
    {"INIT.PATH", setting("status")},
    {"MAX.WIDTH", reading("geometry", "px")},
    {"MAX.HEIGHT", reading("geometry", "px")},
    {"BIT.DEPTH", reading("readout", "bit")},
    {"FRAME.COUNTER", reading("status")},
    {"IMAGE.RATE", {"Hz", "status", false, 0, 0, "image_rate_hz", MetaType::none, "%.3f"}},
    {"MODEL", reading("status")},
    {"HBIN", setting("geometry")},
    {"VBIN", setting("geometry")},
    {"X.START", setting("geometry")},
    {"X.END", setting("geometry")},
    {"Y.START", setting("geometry")},
    {"Y.END", setting("geometry")},
    {"SENDER", setting("acquisition")},
    {"CALIB.MAKE", reading("acquisition")},
    {"BKG.SUBST", setting("acquisition")},
    {"BKG.SUBST.NAME", reading("acquisition")},
    {"CALIB.DONE", reading("acquisition")},
    {"SAVE.IMAGE", setting("acquisition")},
    {"SAVE.ROIS", setting("acquisition")},
    {"START", setting("acquisition")},
    {"CANCEL", reading("acquisition")},
    {"PIXEL.COUNT", reading("geometry", "px")},
    {"TRIGGER.MODE", setting("trigger")},
    {"TRIGGER.MODE.NAME", reading("trigger")},
    {"FAST.EXT.TRIGGER", setting("trigger")},
    {"FAST.EXT.TRIGGER.NAME", reading("trigger")},
    {"ACQ.MODE", setting("acquisition")},
    {"READ.MODE", setting("geometry")},
    {"READ.MODE.NAME", reading("geometry")},
    {"SKIPPED.EVENTS", reading("status")},
    {"IMGSENDTIME", reading("status", "ms")},
    {"PINNED.ON", setting("acquisition")},
    {"CAMERA.GROUP", setting("acquisition")},
    {"DEBUG.LEVEL", setting("status")},
    {"NO.TRIGGER.HOLD", setting("trigger")},
    {"SCALE.X.ON", setting("geometry")},
    {"SCALE.X", setting("geometry")},
    {"SCALE.Y.ON", setting("geometry")},
    {"SCALE.Y", setting("geometry")},
    {"STS", reading("status")},
    {"ROIS", setting("acquisition")},
    {"FILE.FORMAT", setting("files")},
    {"FILE.NAME", setting("files")},
    {"FILE.FRAMES", setting("files")},
    {"FRAME.POOL", setting("files")},
    {"FRAMES.ACQUIRED", reading("files")},
    {"FRAMES.WRITTEN", reading("files")},
    {"FRAMES.DROPPED", reading("files")},
    {"FILE.ERRORS", reading("files")},
    {"WRITER.QUEUE", reading("files")},
    {"LIVE.SKIPPED", reading("files")},
    {"FRAMES.LOST", {"", "status", false, 0, 0, "", MetaType::none, "", true}},
    {"RUN.NUMBER", reading("files")},
    {"CAPTURE.COUNT", reading("files")},
    {"CAPTURE.DONE", reading("files")},
    {"CAPTURE.LEDGER", reading("files")},
    {"STREAM.ENDPOINT", setting("files")},
    {"STREAM.PATTERN", setting("files")},
    {"STREAM.HWM", setting("files")},
    {"STREAM.REMOTE", setting("files")},
    {"STREAM.CODEC", setting("files")},
    {"STREAM.SENT", reading("files")},
    {"STREAM.LOST", reading("files")},
    {"STREAM.REFUSED", reading("files")},
    {"CORR.ON", setting("statistics")},
    {"CORR.USE", setting("statistics")},
    {"CORR.DARK", setting("statistics")},
    {"CORR.DARK.TAKE", setting("statistics")},
    {"CORR.FLAT", setting("statistics")},
    {"CORR.FLAT.FILE", setting("statistics")},
    {"CORR.FLAT.TAKE", setting("statistics")},
    {"CORR.STATE", reading("statistics")},
    {"CORR.SKIPPED", reading("statistics")},
};

}  // namespace

// Its own rows and the statistics' (declared beside the statistics).
std::span<const varox::PropertyDeclaration> bcam_base::host_property_declarations() {
  // Built once, at the first call, which C++ makes safe across threads. The vector is const and
  // lives until the program ends, so the span returned below stays valid for its holders.
  static const std::vector<varox::PropertyDeclaration> all = [] {
    std::vector<varox::PropertyDeclaration> v(std::begin(kHostProperties), std::end(kHostProperties));
    const std::span<const varox::PropertyDeclaration> stats = varox::detail::stats_property_declarations();
    // The statistics' rows are copied in behind the camera base's own, so the list is one
    // contiguous block, as a span needs.
    v.insert(v.end(), stats.begin(), stats.end());
    return v;
  }();
  return all;
}
