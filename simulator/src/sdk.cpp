// The SDK's C functions on the simulated cameras.
//
// Every function takes the simulator lock, applies a forced result if one is
// set, checks that the current camera is there and initialised, that the
// family has the function and that the arguments are valid, and then acts.
// Each call is logged with its input arguments and its result.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sim.h"
#include "varox/clock.h"

using namespace qcamsim;
using namespace qcamsim::detail;

namespace {

// These overloads turn call arguments into log text. A uint32_t fits none of them exactly and
// would be ambiguous, so callers cast it to long long first; a float is promoted to the double
// overload.
std::string txt(long long v) { return std::to_string(v); }
std::string txt(int v) { return std::to_string(v); }
std::string txt(unsigned long long v) { return std::to_string(v); }
// %g keeps six significant digits, so 0.123456789 is logged as 0.123457.
std::string txt(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
// Building a std::string from a null pointer is undefined, so null becomes a visible word instead.
std::string txt(const char* s) { return s ? s : "(null)"; }

// One SDK call in progress: holds the lock, logs the result.
class Ctx {
 public:
  // Takes the lock for the whole call. The argument strings are already built by then, so
  // formatting them does not hold up other threads.
  Ctx(const char* fn, std::vector<std::string> args)
      : s_(sim()), lk_(s_.mx), fn_(fn), args_(std::move(args)) {}
  // A test's hook for this call runs once the call is done, unlocked.
  ~Ctx() {
    // Runs after the return value has been set, so the hook cannot change the result of the call
    // that triggered it.
    if (!after_) return;
    // The mutex is not recursive: a hook that calls an SDK function would deadlock if this lock
    // were still held.
    if (lk_.owns_lock()) lk_.unlock();
    after_();
  }

  Sim& s() { return s_; }
  // Lets a call give up the lock for a while, as deliver() does for rendering and
  // WaitForAcquisition for sleeping.
  std::unique_lock<std::mutex>& lock() { return lk_; }

  // Logs the call and passes r through, so that each exit can be written as return ctx.done(code).
  // It must run once per call: the arguments are moved into the log entry, and a second run would
  // add another entry without them.
  unsigned done(unsigned r) {
    // deliver() arrives here unlocked, and the log and the hooks are shared state.
    if (!lk_.owns_lock()) lk_.lock();
    s_.log.push_back(Call{fn_, std::move(args_), r});
    while (s_.log.size() > s_.log_limit) s_.log.pop_front();
    // A hook fires once. It is taken out of the map before it runs, so a hook that calls the same
    // function does not trigger itself again.
    auto it = s_.after_call.find(fn_);
    if (it != s_.after_call.end()) {
      after_ = std::move(it->second);
      s_.after_call.erase(it);
    }
    return r;
  }

  // A forced result for this function, or 0.
  unsigned forced() {
    // A positive remaining counts down and the entry is erased at zero: with 2, two calls are
    // forced and the third acts normally. Zero or a negative value keeps the result forced until
    // someone removes it. The code is read before the erase, which invalidates the iterator.
    auto it = s_.forced.find(fn_);
    if (it == s_.forced.end()) return 0;
    unsigned code = static_cast<unsigned>(it->second.code);
    if (it->second.remaining > 0 && --it->second.remaining == 0) s_.forced.erase(it);
    return code;
  }

  // The current camera if present, reachable and initialised; brings its
  // physics up to now. Returns the failure code otherwise.
  unsigned camera(Camera*& out) {
    // A camera that is gone reports its own gone_code even when it was never initialised, because
    // that test comes first. The out pointer is set only on success.
    Camera* c = current_raw();
    if (c == nullptr) return QCAM_NOT_INITIALIZED;
    if (c->gone) return c->gone_code;
    if (!c->initialized) return QCAM_NOT_INITIALIZED;
    // One time stamp serves both updates, so temperature and frame progress describe the same
    // instant.
    std::int64_t now = now_us();
    update_thermal(*c, now);
    advance(s_, *c, now);
    out = c;
    return 0;
  }

  // Gives the selected camera without asking whether it is gone or initialised, which Initialize
  // and ShutDown need. It returns null when nothing is selected or the index lies past the list.
  // The pointer is borrowed from the list, so it is to be used under the lock.
  Camera* current_raw() {
    if (s_.current < 0 || static_cast<std::size_t>(s_.current) >= s_.cameras.size()) return nullptr;
    return s_.cameras[s_.current].get();
  }

 private:
  // Members are initialised in the order declared, and lk_ locks a mutex inside s_, so s_ has to
  // stay first.
  Sim& s_;
  std::unique_lock<std::mutex> lk_;
  std::string fn_;
  std::vector<std::string> args_;
  // Stays empty unless done() found a hook for this call.
  std::function<void()> after_;
};

// Declares ctx in the function's own scope, so the lock lasts until the function returns. A forced
// result leaves at once, before any argument check and before any output is written. The extra
// arguments must be strings, hence the txt() calls.
#define SDK_BEGIN(name, ...)          \
  Ctx ctx(name, {__VA_ARGS__});       \
  if (unsigned f_ = ctx.forced()) return ctx.done(f_)

// Declares c for the rest of the function and needs ctx, so it follows SDK_BEGIN. After it, c is
// present, initialised and brought up to the current time.
#define SDK_CAMERA()                                 \
  Camera* c = nullptr;                               \
  if (unsigned e_ = ctx.camera(c)) return ctx.done(e_)

// Returns from the enclosing function and logs the failure on the way, so it works only where ctx
// is in scope and the function returns an unsigned code.
#define REQUIRE(cond, code) \
  if (!(cond)) return ctx.done(code)

#define SET_FN(bit) REQUIRE((c->model.caps.ulSetFunctions & (bit)) != 0, QCAM_NOT_SUPPORTED)
// Most setters place this after their argument checks, so a bad argument is reported as such even
// while an acquisition runs. Setters without it can be used during an acquisition.
#define NOT_ACQUIRING() REQUIRE(!c->acq.running, QCAM_ACQUIRING)

bool is_intensified(const Camera* c) { return c->model.intensified; }
bool bool_arg(int v) { return v == 0 || v == 1; }
// The finite test is there for infinity, which v >= 0 alone would accept; NaN fails either test.
bool finite_nonneg(double v) { return std::isfinite(v) && v >= 0; }

// Trigger mode number -> bit of ulTriggerModes.
uint32_t trigger_bit(int mode) {
  // The mode numbers have gaps. An unlisted one gives 0, which callers refuse in the same way as a
  // mode the model lacks.
  switch (mode) {
    case 0: return AC_TRIGGERMODE_INTERNAL;
    case 1: return AC_TRIGGERMODE_EXTERNAL;
    case 6: return AC_TRIGGERMODE_EXTERNALSTART;
    case 7: return AC_TRIGGERMODE_EXTERNALEXPOSURE;
    case 9: return AC_TRIGGERMODE_EXTERNAL_FVB_EM;
    case 10: return AC_TRIGGERMODE_CONTINUOUS;
    case 12: return AC_TRIGGERMODE_EXTERNAL_CHARGESHIFTING;
    default: return 0;
  }
}

// Maps the numbers SetReadMode takes to capability bits, with 0 for an unknown number.
uint32_t read_mode_bit(int mode) {
  switch (mode) {
    case 0: return AC_READMODE_FVB;
    case 1: return AC_READMODE_MULTITRACK;
    case 2: return AC_READMODE_RANDOMTRACK;
    case 3: return AC_READMODE_SINGLETRACK;
    case 4: return AC_READMODE_FULLIMAGE;
    default: return 0;
  }
}

// Numbering starts at 1 here, so mode 0 is invalid, unlike for read and trigger modes.
uint32_t acq_mode_bit(int mode) {
  switch (mode) {
    case 1: return AC_ACQMODE_SINGLE;
    case 2: return AC_ACQMODE_ACCUMULATE;
    case 3: return AC_ACQMODE_KINETIC;
    case 4: return AC_ACQMODE_FRAMETRANSFER;
    case 5: return AC_ACQMODE_VIDEO;
    default: return 0;
  }
}

// hs_speeds holds one list of speeds per amplifier, so its outer size is the amplifier count and
// valid typ values run from 0 to one less.
int amplifier_count(const Camera* c) { return static_cast<int>(c->model.hs_speeds.size()); }

// The usable gain range depends on two settings: em_mode picks the table row and em_advanced picks
// which upper limit applies. The clamp keeps the row index within 0 to 3.
EMRange em_range(const Camera* c) {
  EMRange r = c->model.em_ranges[std::clamp(c->em_mode, 0, 3)];
  return EMRange{r.low, c->em_advanced ? r.high_advanced : r.high, r.high_advanced};
}

// Pulls the stored gain back into range after a mode change: with an upper limit of 300, a gain of
// 500 becomes 300. The inner max is needed because std::clamp is undefined when the upper bound is
// below the lower one.
void clamp_em_gain(Camera* c) {
  EMRange r = em_range(c);
  c->em_gain = std::clamp(c->em_gain, r.low, std::max(r.low, r.high));
}

// Call with the lock held. The completed count and the last frame are left alone, so a frame
// finished before the end can still be waited for and read. The notification makes sleeping waits
// look again and see that running is false.
void end_acquisition(Sim& s, Camera* c) {
  c->acq.running = false;
  c->acq.pending_end = 0;
  ++c->wake_gen;
  s.cv.notify_all();
}

// Hands out the newest frame: bookkeeping under the lock, rendering without.
unsigned deliver(Ctx& ctx, Camera* c, uint16_t* arr, uint32_t size) {
  // These are the parameters the frame was taken with, not the current settings, which may have
  // changed since. Callers must have checked has_data first.
  const FrameParams& p = *c->data_params;
  // The size counts pixels, not bytes: 512 rows by 1024 columns need 524288. A buffer that is too
  // small is refused before any statistics change.
  const std::size_t need = p.rows.size() * p.cols.size();
  if (size < need) return ctx.done(QCAM_P2INVALID);
  const std::uint32_t number = c->data_number;
  // Compares with the frame handed out before. After frame 7, getting 7 again counts as a
  // duplicate, and getting 10 counts 10 - 7 - 1 = 2 skipped frames, 8 and 9.
  if (c->delivered_in_acq) {
    if (number == c->last_delivered)
      ++c->stats.duplicated;
    else if (number > c->last_delivered + 1)
      c->stats.skipped += number - c->last_delivered - 1;
  } else if (number > c->acq.first_number) {
    // For the first read of an acquisition the count starts at its first frame: if that was 5 and
    // frame 8 is read, frames 5, 6 and 7 were skipped.
    c->stats.skipped += number - c->acq.first_number;
  }
  c->delivered_in_acq = true;
  c->last_delivered = number;
  ++c->stats.delivered;
  // The shared pointer keeps the parameters alive while the lock is off; another thread may start
  // a new acquisition or replace the newest frame meanwhile. The number and time are copied for
  // the same reason, and c is not touched after the unlock.
  std::shared_ptr<const FrameParams> params = c->data_params;
  const std::int64_t t = c->data_time;
  // Rendering can take a while, and other threads can make SDK calls during it. done() takes the
  // lock again for the log.
  ctx.lock().unlock();
  form_frame(params, number, t, arr, size);
  return ctx.done(QCAM_SUCCESS);
}

}  // namespace

extern "C" {

// ---- discovery and start-up --------------------------------------------------

unsigned int GetAvailableCameras(int32_t* totalCameras) {
  // Needs no current camera, so it works before SetCurrentCamera and Initialize; the same holds
  // for the next two functions.
  SDK_BEGIN("GetAvailableCameras");
  REQUIRE(totalCameras != nullptr, QCAM_P1INVALID);
  *totalCameras = static_cast<int32_t>(ctx.s().cameras.size());
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetCameraHandle(int32_t cameraIndex, int32_t* cameraHandle) {
  SDK_BEGIN("GetCameraHandle", txt(cameraIndex));
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one.
  REQUIRE(cameraIndex >= 0 && static_cast<std::size_t>(cameraIndex) < ctx.s().cameras.size(),
          QCAM_P1INVALID);
  REQUIRE(cameraHandle != nullptr, QCAM_P2INVALID);
  *cameraHandle = ctx.s().cameras[cameraIndex]->handle;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetCurrentCamera(int32_t cameraHandle) {
  SDK_BEGIN("SetCurrentCamera", txt(cameraHandle));
  // Only the position in the list is stored. Whether the camera is gone or initialised is left to
  // later calls, and an unknown handle keeps the previous selection.
  auto& cams = ctx.s().cameras;
  for (std::size_t i = 0; i < cams.size(); ++i) {
    if (cams[i]->handle == cameraHandle) {
      ctx.s().current = static_cast<int>(i);
      return ctx.done(QCAM_SUCCESS);
    }
  }
  return ctx.done(QCAM_P1INVALID);
}

unsigned int Initialize(const char* dir) {
  // The directory is logged and not used otherwise.
  SDK_BEGIN("Initialize", txt(dir));
  Camera* c = ctx.current_raw();
  // Having no selection gives QCAM_NOCAMERA here, while calls that need an initialised camera
  // answer QCAM_NOT_INITIALIZED.
  REQUIRE(c != nullptr, QCAM_NOCAMERA);
  REQUIRE(!c->gone, c->gone_code);
  // Time that has passed so far is settled under the old cooler settings before the defaults
  // replace them.
  update_thermal(*c, now_us());
  // Initialising again during an acquisition ends it and wakes its waiters, which then find a
  // blank, idle acquisition and return QCAM_NO_NEW_DATA.
  if (c->acq.running) end_acquisition(ctx.s(), c);
  c->acq = Acquisition{};  // no acquisition since this initialisation
  default_settings(*c);
  // A frame from before this call can no longer be read.
  c->has_data = false;
  c->initialized = true;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetCameraSerialNumber(int* number) {
  SDK_BEGIN("GetCameraSerialNumber");
  SDK_CAMERA();
  REQUIRE(number != nullptr, QCAM_P1INVALID);
  *number = c->serial;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int ShutDown(void) {
  SDK_BEGIN("ShutDown");
  Camera* c = ctx.current_raw();
  // The thermal part applies only to a camera that is present and in use. The call itself succeeds
  // in every other case too, even with no camera selected.
  if (c != nullptr && c->initialized && !c->gone) {
    // The temperature has to be current before it is judged on the next line.
    update_thermal(*c, now_us());
    // Counts shutdowns with the sensor still at 2 degrees or below: -60 counts, 15 does not.
    if (c->temperature <= 2.0f) ++ctx.s().cold_shutdowns;
    if (c->acq.running) end_acquisition(ctx.s(), c);
    c->cooler_on = false;
    c->reached = c->stabilised = c->drifting = false;
  }
  if (c != nullptr) {
    c->initialized = false;
    // Waits asleep on this camera wake up and fail, because it is no longer initialised.
    ++c->wake_gen;
    ctx.s().cv.notify_all();
  }
  return ctx.done(QCAM_SUCCESS);
}

// ---- description -------------------------------------------------------------

unsigned int GetCapabilities(QUORINCAPS* caps) {
  // The size is read here, ahead of the checks, so that the log shows what the caller passed even
  // when it is refused.
  SDK_BEGIN("GetCapabilities", caps ? txt(static_cast<int>(caps->ulSize)) : txt("(null)"));
  SDK_CAMERA();
  // The caller fills in ulSize beforehand. A different size means a different struct layout, and
  // copying into it could write past its end.
  REQUIRE(caps != nullptr && caps->ulSize == sizeof(QUORINCAPS), QCAM_P1INVALID);
  *caps = c->model.caps;
  // The assignment has just overwritten the caller's size with the model's own field, so it is set
  // again.
  caps->ulSize = sizeof(QUORINCAPS);
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetHeadModel(char* name) {
  SDK_BEGIN("GetHeadModel");
  SDK_CAMERA();
  REQUIRE(name != nullptr, QCAM_P1INVALID);
  // The caller's buffer must hold QCAM_HEAD_MODEL_LEN bytes. A longer name is cut and still ends
  // in a null character.
  std::snprintf(name, QCAM_HEAD_MODEL_LEN, "%s", c->model.head_model.c_str());
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetDetector(int* xpixels, int* ypixels) {
  SDK_BEGIN("GetDetector");
  SDK_CAMERA();
  // Each null pointer is reported with the code for its position, and both are tested before
  // either is written, so a failed call leaves the outputs untouched.
  REQUIRE(xpixels != nullptr, QCAM_P1INVALID);
  REQUIRE(ypixels != nullptr, QCAM_P2INVALID);
  *xpixels = c->model.width;
  *ypixels = c->model.height;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetBitDepth(int channel, int* depth) {
  SDK_BEGIN("GetBitDepth", txt(channel));
  SDK_CAMERA();
  // Channel 0 is the only one the simulated cameras have.
  REQUIRE(channel == 0, QCAM_P1INVALID);
  REQUIRE(depth != nullptr, QCAM_P2INVALID);
  *depth = c->model.bit_depth;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetNumberHSSpeeds(int channel, int typ, int* speeds) {
  SDK_BEGIN("GetNumberHSSpeeds", txt(channel), txt(typ));
  SDK_CAMERA();
  REQUIRE(channel == 0, QCAM_P1INVALID);
  // Must come before the lookup, since typ indexes hs_speeds directly.
  REQUIRE(typ >= 0 && typ < amplifier_count(c), QCAM_P2INVALID);
  REQUIRE(speeds != nullptr, QCAM_P3INVALID);
  *speeds = static_cast<int>(c->model.hs_speeds[typ].size());
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetHSSpeed(int channel, int typ, int index, float* speed) {
  SDK_BEGIN("GetHSSpeed", txt(channel), txt(typ), txt(index));
  SDK_CAMERA();
  REQUIRE(channel == 0, QCAM_P1INVALID);
  REQUIRE(typ >= 0 && typ < amplifier_count(c), QCAM_P2INVALID);
  const auto& list = c->model.hs_speeds[typ];
  REQUIRE(index >= 0 && static_cast<std::size_t>(index) < list.size(), QCAM_P3INVALID);
  REQUIRE(speed != nullptr, QCAM_P4INVALID);
  *speed = list[index];
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetNumberVSSpeeds(int* speeds) {
  SDK_BEGIN("GetNumberVSSpeeds");
  SDK_CAMERA();
  REQUIRE(speeds != nullptr, QCAM_P1INVALID);
  *speeds = static_cast<int>(c->model.vs_speeds.size());
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetVSSpeed(int index, float* speed) {
  SDK_BEGIN("GetVSSpeed", txt(index));
  SDK_CAMERA();
  REQUIRE(index >= 0 && static_cast<std::size_t>(index) < c->model.vs_speeds.size(),
          QCAM_P1INVALID);
  REQUIRE(speed != nullptr, QCAM_P2INVALID);
  *speed = c->model.vs_speeds[index];
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetNumberPreAmpGains(int* noGains) {
  SDK_BEGIN("GetNumberPreAmpGains");
  SDK_CAMERA();
  REQUIRE(noGains != nullptr, QCAM_P1INVALID);
  *noGains = static_cast<int>(c->model.preamp_gains.size());
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetPreAmpGain(int index, float* gain) {
  SDK_BEGIN("GetPreAmpGain", txt(index));
  SDK_CAMERA();
  REQUIRE(index >= 0 && static_cast<std::size_t>(index) < c->model.preamp_gains.size(),
          QCAM_P1INVALID);
  REQUIRE(gain != nullptr, QCAM_P2INVALID);
  *gain = c->model.preamp_gains[index];
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetNumberAmp(int* amp) {
  SDK_BEGIN("GetNumberAmp");
  SDK_CAMERA();
  REQUIRE(amp != nullptr, QCAM_P1INVALID);
  *amp = amplifier_count(c);
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetTemperatureRange(int* mintemp, int* maxtemp) {
  SDK_BEGIN("GetTemperatureRange");
  SDK_CAMERA();
  REQUIRE(c->model.caps.ulGetFunctions & AC_GETFUNCTION_TEMPERATURERANGE, QCAM_NOT_SUPPORTED);
  REQUIRE(mintemp != nullptr, QCAM_P1INVALID);
  REQUIRE(maxtemp != nullptr, QCAM_P2INVALID);
  *mintemp = c->model.temp_min;
  *maxtemp = c->model.temp_max;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetEMGainRange(int* low, int* high) {
  SDK_BEGIN("GetEMGainRange");
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_EMCCDGAIN);
  REQUIRE(low != nullptr, QCAM_P1INVALID);
  REQUIRE(high != nullptr, QCAM_P2INVALID);
  // The range follows the gain mode and the advanced state, so a caller has to read it again after
  // changing either.
  EMRange r = em_range(c);
  *low = r.low;
  *high = r.high;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetMCPGainRange(int* low, int* high) {
  SDK_BEGIN("GetMCPGainRange");
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_MCPGAIN);
  REQUIRE(low != nullptr, QCAM_P1INVALID);
  REQUIRE(high != nullptr, QCAM_P2INVALID);
  *low = c->model.mcp_gain_low;
  *high = c->model.mcp_gain_high;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetShutterMinTimes(int* closingTime, int* openingTime) {
  SDK_BEGIN("GetShutterMinTimes");
  SDK_CAMERA();
  // Either shutter feature is enough here, as in SetShutter; SetShutterEx insists on the extended
  // one.
  REQUIRE(c->model.caps.ulFeatures & (AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX),
          QCAM_NOT_SUPPORTED);
  REQUIRE(closingTime != nullptr, QCAM_P1INVALID);
  REQUIRE(openingTime != nullptr, QCAM_P2INVALID);
  *closingTime = c->model.shutter_closing_ms;
  *openingTime = c->model.shutter_opening_ms;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int IsTriggerModeAvailable(int mode) {
  SDK_BEGIN("IsTriggerModeAvailable", txt(mode));
  SDK_CAMERA();
  const uint32_t bit = trigger_bit(mode);
  // Unknown and unsupported modes both give QCAM_INVALID_MODE, while SetTriggerMode answers
  // QCAM_P1INVALID for the same numbers.
  REQUIRE(bit != 0 && (c->model.caps.ulTriggerModes & bit), QCAM_INVALID_MODE);
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetAcquisitionTimings(float* exposure, float* accumulate, float* kinetic) {
  SDK_BEGIN("GetAcquisitionTimings");
  SDK_CAMERA();
  REQUIRE(exposure != nullptr, QCAM_P1INVALID);
  REQUIRE(accumulate != nullptr, QCAM_P2INVALID);
  REQUIRE(kinetic != nullptr, QCAM_P3INVALID);
  // Computed anew from the current settings, so the answer reflects earlier setter calls without
  // an acquisition having been started.
  Timings t = compute_timings(*c);
  *exposure = static_cast<float>(t.exposure);
  *accumulate = static_cast<float>(t.accumulate);
  *kinetic = static_cast<float>(t.kinetic);
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetDDGIOCPulses(int* pulses) {
  SDK_BEGIN("GetDDGIOCPulses");
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_IOC);
  REQUIRE(pulses != nullptr, QCAM_P1INVALID);
  // Counts whole pulses within the computed exposure: 0.5 s at 25 Hz gives 12.5, so 12. The clamp
  // comes before the cast because converting a double that does not fit an int is undefined.
  const double n = std::floor(compute_timings(*c).exposure * c->ddg_ioc_freq);
  *pulses = static_cast<int>(std::clamp(n, 0.0, 2147483647.0));
  return ctx.done(QCAM_SUCCESS);
}

// ---- acquisition -------------------------------------------------------------

unsigned int PrepareAcquisition(void) {
  SDK_BEGIN("PrepareAcquisition");
  SDK_CAMERA();
  // There is nothing to prepare here; the call only checks that the camera is idle.
  NOT_ACQUIRING();
  return ctx.done(QCAM_SUCCESS);
}

unsigned int StartAcquisition(void) {
  SDK_BEGIN("StartAcquisition");
  SDK_CAMERA();
  NOT_ACQUIRING();
  // An empty image is refused before the old acquisition record is touched.
  const Shape sh = compute_shape(*c);
  REQUIRE(sh.width > 0 && sh.height > 0, QCAM_ERROR_ACK);
  const Timings t = compute_timings(*c);
  Acquisition& a = c->acq;
  // A blank record, so no frame count or pending trigger of the previous run carries over.
  a = Acquisition{};
  a.running = true;
  // WaitForAcquisition works out no due time for a stuck acquisition and keeps waiting until
  // something ends it.
  a.stuck = c->stuck_flag;
  a.series = c->acq_mode == 5;
  // With the internal trigger the frame clock runs from t0 at once. In the other modes it is not
  // started here.
  a.internal_timing = c->trigger_mode == 0;
  a.timing_started = a.internal_timing;
  a.t0 = now_us();
  // Seconds become whole microseconds, so 0.0125 s is 12500. The minimum of 1 keeps a very short
  // frame from taking no time at all.
  a.first_us = std::max<std::int64_t>(1, std::llround(t.frame_time * 1e6));
  a.period_us = std::max<std::int64_t>(1, std::llround(t.frame_period * 1e6));
  // Numbering carries on from next_number and is not reset here. deliver() uses this value to
  // count frames missed before the first read.
  a.first_number = c->next_number;
  // The parameters are fixed in a new const object. Frames of an earlier run keep their own, even
  // while being rendered without the lock.
  a.params = std::make_shared<const FrameParams>(frame_params(*c, ctx.s()));
  // The previous image can no longer be read once a new acquisition starts.
  c->has_data = false;
  c->delivered_in_acq = false;
  c->last_delivered = 0;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int AbortAcquisition(void) {
  SDK_BEGIN("AbortAcquisition");
  SDK_CAMERA();
  // Aborting an idle camera is reported as QCAM_IDLE, not as success.
  REQUIRE(c->acq.running, QCAM_IDLE);
  end_acquisition(ctx.s(), c);
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetStatus(int* status) {
  SDK_BEGIN("GetStatus");
  Sim& s = ctx.s();
  // Scripted values come before the camera check, so they are returned even without an initialised
  // camera. Each call uses up one, including a call with a null pointer; a forced result returns
  // earlier and uses none.
  if (!s.status_script.empty()) {
    int v = s.status_script.front();
    s.status_script.pop_front();
    REQUIRE(status != nullptr, QCAM_P1INVALID);
    *status = v;
    return ctx.done(QCAM_SUCCESS);
  }
  SDK_CAMERA();
  REQUIRE(status != nullptr, QCAM_P1INVALID);
  *status = c->acq.running ? QCAM_ACQUIRING : QCAM_IDLE;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int WaitForAcquisition(void) {
  SDK_BEGIN("WaitForAcquisition");
  SDK_CAMERA();
  Sim& s = ctx.s();
  // The wait lets go of the lock, and the camera can be removed or another one selected meanwhile.
  // The shared pointer keeps this one alive and the wait bound to it.
  std::shared_ptr<Camera> cam = s.cameras[s.current];
  // Only a cancel that comes after this point ends the wait; an earlier one has no effect on it.
  const std::uint64_t cancel = cam->cancel_gen;
  for (;;) {
    // These checks run again after each wake-up, because other threads may have changed anything
    // while the lock was released.
    if (cam->removed) return ctx.done(QCAM_NOT_INITIALIZED);
    if (cam->gone) return ctx.done(cam->gone_code);
    if (!cam->initialized) return ctx.done(QCAM_NOT_INITIALIZED);
    const std::int64_t now = now_us();
    advance(s, *cam, now);
    Acquisition& a = cam->acq;
    // One success covers all the frames completed so far: with 5 completed and 2 seen, this call
    // returns at once and the next one waits for the sixth.
    if (a.completed > a.events_seen) {
      a.events_seen = a.completed;
      return ctx.done(QCAM_SUCCESS);
    }
    // Tested after the frame check, so a frame that was finished before an abort or cancel is
    // still reported first.
    if (cam->cancel_gen != cancel || !a.running) return ctx.done(QCAM_NO_NEW_DATA);
    // Sleep until the next frame is due (or a trigger, cancel or abort wakes
    // us); the cap keeps a changed clock scale from stretching the wait.
    std::int64_t due = 0;
    // A due time of 0 means none is known. Otherwise the next frame is due after those completed:
    // with t0 = 0, a first frame of 12000, a period of 10000 and 3 completed, that is 42000.
    // Before the frame clock starts, a pending end is used if there is one.
    if (!a.stuck) {
      if (a.timing_started)
        due = a.t0 + a.first_us + static_cast<std::int64_t>(a.completed) * a.period_us;
      else if (a.pending_end != 0)
        due = a.pending_end;
    }
    // The step is at least 1 microsecond, so the loop moves forward even if the due time has
    // already passed. The lock stays held in this branch, and with no due time a manual clock
    // falls through to the real wait below.
    if (due != 0 && varox::clock::manual()) {
      // A manual clock does not run by itself: the wait moves it on to the
      // frame, as a sleep would.
      varox::clock::advance_us(std::max<std::int64_t>(due - now, 1));
      continue;
    }
    // Without a due time the state is simply looked at again every 50 ms.
    auto real = std::chrono::microseconds(50000);
    // The due time is in simulated time and has to be converted for a real sleep. The extra
    // microsecond avoids a wait of zero length when the conversion rounds down.
    if (due != 0) real = std::min(real, varox::clock::to_real(due - now) + std::chrono::microseconds(1));
    // Releases the lock while asleep, so that other calls can get in. Waking early does no harm,
    // as the loop checks everything again.
    s.cv.wait_for(ctx.lock(), real);
  }
}

unsigned int CancelWait(void) {
  SDK_BEGIN("CancelWait");
  SDK_CAMERA();
  // A counter and not a flag: it ends all waits in progress on this camera and leaves nothing
  // behind for the next one. Waits on other cameras wake too, find their own counter unchanged and
  // go on.
  ++c->cancel_gen;
  ctx.s().cv.notify_all();
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetAcquiredData16(uint16_t* arr, uint32_t size) {
  SDK_BEGIN("GetAcquiredData16", txt(static_cast<long long>(size)));
  SDK_CAMERA();
  REQUIRE(arr != nullptr, QCAM_P1INVALID);
  // This is what sets the call apart from GetMostRecentImage16, which can read the newest frame
  // while the acquisition still runs.
  NOT_ACQUIRING();
  REQUIRE(c->has_data, QCAM_NO_NEW_DATA);
  return deliver(ctx, c, arr, size);
}

unsigned int GetMostRecentImage16(uint16_t* arr, uint32_t size) {
  SDK_BEGIN("GetMostRecentImage16", txt(static_cast<long long>(size)));
  SDK_CAMERA();
  REQUIRE(arr != nullptr, QCAM_P1INVALID);
  REQUIRE(c->has_data, QCAM_NO_NEW_DATA);
  return deliver(ctx, c, arr, size);
}

// The camera's own count: every frame completed in this acquisition, read or
// not, so a reader can tell how many it never got. An optional call: the
// build with only the required calls has none, as a camera library may lack it.
#ifndef QCAM_REQUIRED_CALLS_ONLY
unsigned int GetNumberFramesAcquired(int32_t* frames) {
  SDK_BEGIN("GetNumberFramesAcquired");
  SDK_CAMERA();
  // The count is capped at INT32_MAX before it is narrowed. It keeps its value after an abort,
  // until the next start or initialisation.
  REQUIRE(frames != nullptr, QCAM_P1INVALID);
  *frames = static_cast<int32_t>(std::min<std::uint64_t>(c->acq.completed, INT32_MAX));
  return ctx.done(QCAM_SUCCESS);
}
#endif

unsigned int SetBaselineClamp(int state) {
  SDK_BEGIN("SetBaselineClamp", txt(state));
  SDK_CAMERA();
  // The usual order of checks for a setter: missing function, then bad argument, then running
  // acquisition.
  SET_FN(AC_SETFUNCTION_BASELINECLAMP);
  REQUIRE(bool_arg(state), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->baseline_clamp = state;
  return ctx.done(QCAM_SUCCESS);
}

// ---- modes and geometry --------------------------------------------------------

unsigned int SetReadMode(int mode) {
  SDK_BEGIN("SetReadMode", txt(mode));
  SDK_CAMERA();
  const uint32_t bit = read_mode_bit(mode);
  // An unknown mode and one the model lacks give the same code.
  REQUIRE(bit != 0 && (c->model.caps.ulReadModes & bit), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->read_mode = mode;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetAcquisitionMode(int mode) {
  SDK_BEGIN("SetAcquisitionMode", txt(mode));
  SDK_CAMERA();
  const uint32_t bit = acq_mode_bit(mode);
  REQUIRE(bit != 0 && (c->model.caps.ulAcqModes & bit), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->acq_mode = mode;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetImage(int hbin, int vbin, int hstart, int hend, int vstart, int vend) {
  SDK_BEGIN("SetImage", txt(hbin), txt(vbin), txt(hstart), txt(hend), txt(vstart), txt(vend));
  SDK_CAMERA();
  // Coordinates start at 1 and both ends are included, so 1 to W is the full width.
  const int W = c->model.width, H = c->model.height;
  REQUIRE(hbin >= 1 && hbin <= W, QCAM_P1INVALID);
  REQUIRE(vbin >= 1 && vbin <= H, QCAM_P2INVALID);
  REQUIRE(hstart >= 1 && hstart <= W, QCAM_P3INVALID);
  // The area must hold at least one whole bin but need not be a multiple of it: with hbin 4,
  // columns 101 to 104 pass and 101 to 103 fail. The rows follow the same rule below.
  REQUIRE(hend >= hstart && hend <= W && hend - hstart + 1 >= hbin, QCAM_P4INVALID);
  REQUIRE(vstart >= 1 && vstart <= H, QCAM_P5INVALID);
  REQUIRE(vend >= vstart && vend <= H && vend - vstart + 1 >= vbin, QCAM_P6INVALID);
  // Nothing is stored until all six values have passed, so a refused call keeps the old area.
  NOT_ACQUIRING();
  c->hbin = hbin;
  c->vbin = vbin;
  c->hstart = hstart;
  c->hend = hend;
  c->vstart = vstart;
  c->vend = vend;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetSingleTrack(int centre, int height) {
  SDK_BEGIN("SetSingleTrack", txt(centre), txt(height));
  SDK_CAMERA();
  const int H = c->model.height;
  REQUIRE(centre >= 1 && centre <= H, QCAM_P1INVALID);
  REQUIRE(height >= 1 && height <= H, QCAM_P2INVALID);
  // Integer division puts the extra row of an even height below the centre: centre 100 with height
  // 5 covers 98 to 102, with height 4 it covers 98 to 101. A track that runs off the sensor is
  // blamed on the height, even if the centre is the cause.
  const int bottom = centre - height / 2;
  REQUIRE(bottom >= 1 && bottom + height - 1 <= H, QCAM_P2INVALID);
  NOT_ACQUIRING();
  c->strack_centre = centre;
  c->strack_height = height;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetMultiTrack(int number, int track, int offset, int* bottom, int* gap) {
  SDK_BEGIN("SetMultiTrack", txt(number), txt(track), txt(offset));
  SDK_CAMERA();
  REQUIRE(c->model.caps.ulReadModes & AC_READMODE_MULTITRACK, QCAM_NOT_SUPPORTED);
  const int H = c->model.height;
  REQUIRE(number >= 1 && number <= H, QCAM_P1INVALID);
  // The product is formed in long long because track has no upper bound yet and could overflow an
  // int.
  REQUIRE(track >= 1 && static_cast<long long>(number) * track <= H, QCAM_P2INVALID);
  // Spreads the tracks evenly, with a gap below, above and between them. For H = 256, 4 tracks of
  // 20 rows and offset 0: 176 rows are free, the gap is 176 / 5 = 35, and the tracks span rows 36
  // to 220, starting at 36, 91, 146 and 201.
  const int free_rows = H - number * track;
  const int g = free_rows / (number + 1);
  // The offset can be any int, so the sums use long long and the range check sees the true values.
  const long long first = static_cast<long long>(g) + 1 + offset;
  const long long last = first + static_cast<long long>(number) * track +
                         static_cast<long long>(number - 1) * g - 1;
  REQUIRE(first >= 1 && last <= H, QCAM_P3INVALID);
  NOT_ACQUIRING();
  c->mtracks.clear();
  for (int k = 0; k < number; ++k) {
    const int b = static_cast<int>(first) + k * (track + g);
    c->mtracks.emplace_back(b, b + track - 1);
  }
  // Both outputs are optional here: a null pointer is skipped, not refused.
  if (bottom != nullptr) *bottom = static_cast<int>(first);
  if (gap != nullptr) *gap = g;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetRandomTracks(int numTracks, int* areas) {
  // Built before the lock is taken, because SDK_BEGIN needs the finished text. The array must hold
  // two values per track. Counts that are not positive or exceed 100000 are logged without their
  // values.
  std::string list;
  if (areas != nullptr && numTracks > 0 && numTracks <= 100000) {
    for (int i = 0; i < 2 * numTracks; ++i) {
      if (i) list += ' ';
      list += std::to_string(areas[i]);
    }
  } else {
    list = areas ? "" : "(null)";
  }
  SDK_BEGIN("SetRandomTracks", txt(numTracks), list);
  SDK_CAMERA();
  REQUIRE(c->model.caps.ulReadModes & AC_READMODE_RANDOMTRACK, QCAM_NOT_SUPPORTED);
  const int H = c->model.height;
  REQUIRE(numTracks >= 1 && numTracks <= H, QCAM_P1INVALID);
  REQUIRE(areas != nullptr, QCAM_P2INVALID);
  std::vector<std::pair<int, int>> tracks;
  // Tracks must be in ascending order without overlap, and starting from 0 forces the first to
  // begin at row 1 or later. Touching is allowed: 1 to 10 then 11 to 20 passes, 1 to 10 then 10 to
  // 20 does not.
  int prev_end = 0;
  for (int k = 0; k < numTracks; ++k) {
    const int a = areas[2 * k], b = areas[2 * k + 1];
    REQUIRE(a > prev_end && a <= b && b <= H, QCAM_P2INVALID);
    tracks.emplace_back(a, b);
    prev_end = b;
  }
  NOT_ACQUIRING();
  // The list was built aside, so a bad pair halfway through leaves the previous tracks in place.
  c->rtracks = std::move(tracks);
  return ctx.done(QCAM_SUCCESS);
}

namespace {

// Common part of both crop functions. It logs the call itself through done(), so callers return
// its result directly. Position is checked only for the extended form.
unsigned crop(Ctx& ctx, Camera* c, int active, int h, int w, int vbin, int hbin, int left,
              int bottom, bool extended) {
  const int W = c->model.width, H = c->model.height;
  REQUIRE(bool_arg(active), QCAM_P1INVALID);
  // When cropping is switched off the other arguments are ignored, and the stored geometry stays
  // as it was.
  if (active) {
    REQUIRE(h >= 1 && h <= H, QCAM_P2INVALID);
    REQUIRE(w >= 1 && w <= W, QCAM_P3INVALID);
    REQUIRE(vbin >= 1 && vbin <= h, QCAM_P4INVALID);
    REQUIRE(hbin >= 1 && hbin <= w, QCAM_P5INVALID);
    if (extended) {
      // Start and size together must fit: on a width of 1024, left 513 with w 512 ends exactly at
      // 1024, and left 514 is refused.
      REQUIRE(left >= 1 && left + w - 1 <= W, QCAM_P6INVALID);
      REQUIRE(bottom >= 1 && bottom + h - 1 <= H, QCAM_P7INVALID);
    }
  }
  NOT_ACQUIRING();
  c->crop_active = active == 1;
  if (active) {
    c->crop_h = h;
    c->crop_w = w;
    c->crop_vbin = vbin;
    c->crop_hbin = hbin;
    c->crop_left = left;
    c->crop_bottom = bottom;
  }
  return ctx.done(QCAM_SUCCESS);
}

}  // namespace

unsigned int SetIsolatedCropMode(int active, int cropheight, int cropwidth, int vbin, int hbin) {
  SDK_BEGIN("SetIsolatedCropMode", txt(active), txt(cropheight), txt(cropwidth), txt(vbin),
            txt(hbin));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_CROPMODE);
  // The plain form has no position arguments, so its area starts at column 1 and row 1.
  return crop(ctx, c, active, cropheight, cropwidth, vbin, hbin, 1, 1, false);
}

unsigned int SetIsolatedCropModeEx(int active, int cropheight, int cropwidth, int vbin, int hbin,
                                   int cropleft, int cropbottom) {
  SDK_BEGIN("SetIsolatedCropModeEx", txt(active), txt(cropheight), txt(cropwidth), txt(vbin),
            txt(hbin), txt(cropleft), txt(cropbottom));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_EXTENDED_CROPMODE);
  return crop(ctx, c, active, cropheight, cropwidth, vbin, hbin, cropleft, cropbottom, true);
}

// ---- timing --------------------------------------------------------------------

unsigned int SetExposureTime(float time) {
  SDK_BEGIN("SetExposureTime", txt(time));
  SDK_CAMERA();
  // The value is kept as a request; GetAcquisitionTimings tells what compute_timings() makes of
  // it.
  REQUIRE(finite_nonneg(time) && time <= c->model.max_exposure_s, QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->exposure_req = time;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetNumberAccumulations(int number) {
  SDK_BEGIN("SetNumberAccumulations", txt(number));
  SDK_CAMERA();
  REQUIRE(number >= 1, QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->accumulations = number;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetAccumulationCycleTime(float time) {
  SDK_BEGIN("SetAccumulationCycleTime", txt(time));
  SDK_CAMERA();
  // Zero is accepted and there is no upper limit, unlike for the exposure. The same goes for the
  // kinetic cycle time.
  REQUIRE(finite_nonneg(time), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->acc_cycle_req = time;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetKineticCycleTime(float time) {
  SDK_BEGIN("SetKineticCycleTime", txt(time));
  SDK_CAMERA();
  REQUIRE(finite_nonneg(time), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->kin_cycle_req = time;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGIOC(int state) {
  SDK_BEGIN("SetDDGIOC", txt(state));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_IOC);
  REQUIRE(bool_arg(state), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->ddg_ioc = state;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGIOCFrequency(double frequency) {
  SDK_BEGIN("SetDDGIOCFrequency", txt(frequency));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_IOC);
  // Zero is refused too, as a pulse train needs a positive rate.
  REQUIRE(std::isfinite(frequency) && frequency > 0, QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->ddg_ioc_freq = frequency;
  return ctx.done(QCAM_SUCCESS);
}

// ---- trigger and shutter -----------------------------------------------------

unsigned int SetTriggerMode(int mode) {
  SDK_BEGIN("SetTriggerMode", txt(mode));
  SDK_CAMERA();
  const uint32_t bit = trigger_bit(mode);
  REQUIRE(bit != 0 && (c->model.caps.ulTriggerModes & bit), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->trigger_mode = mode;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGTriggerMode(int mode) {
  SDK_BEGIN("SetDDGTriggerMode", txt(mode));
  SDK_CAMERA();
  REQUIRE(is_intensified(c), QCAM_NOT_SUPPORTED);
  const uint32_t bit = trigger_bit(mode);
  REQUIRE(bit != 0 && (c->model.caps.ulTriggerModes & bit), QCAM_P1INVALID);
  NOT_ACQUIRING();
  // The delay generator starts the exposures: its trigger is the camera's.
  c->ddg_trigger_mode = mode;
  // It does not work the other way round: SetTriggerMode changes only trigger_mode and leaves
  // ddg_trigger_mode as it was.
  c->trigger_mode = mode;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetFastExtTrigger(int mode) {
  SDK_BEGIN("SetFastExtTrigger", txt(mode));
  SDK_CAMERA();
  // Takes effect on any camera and also during an acquisition; only the argument is checked.
  REQUIRE(bool_arg(mode), QCAM_P1INVALID);
  c->fast_ext_trigger = mode;
  return ctx.done(QCAM_SUCCESS);
}

namespace {

// Mode 3 is not valid, so a plain range check would not do.
bool shutter_mode_ok(int m) { return m == 0 || m == 1 || m == 2 || m == 4 || m == 5; }

// Returns 0 if the arguments are good. Otherwise the failure has already been logged by done(),
// and the caller must return the code as it is; calling done() again would log the call twice.
unsigned shutter(Ctx& ctx, int typ, int mode, int closing, int opening) {
  REQUIRE(bool_arg(typ), QCAM_P1INVALID);
  REQUIRE(shutter_mode_ok(mode), QCAM_P2INVALID);
  REQUIRE(closing >= 0, QCAM_P3INVALID);
  REQUIRE(opening >= 0, QCAM_P4INVALID);
  return 0;
}

}  // namespace

unsigned int SetShutter(int typ, int mode, int closingtime, int openingtime) {
  SDK_BEGIN("SetShutter", txt(typ), txt(mode), txt(closingtime), txt(openingtime));
  SDK_CAMERA();
  REQUIRE(c->model.caps.ulFeatures & (AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX),
          QCAM_NOT_SUPPORTED);
  if (unsigned r = shutter(ctx, typ, mode, closingtime, openingtime)) return r;
  c->shutter_type = typ;
  c->shutter_mode = mode;
  c->shutter_close = closingtime;
  c->shutter_open = openingtime;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetShutterEx(int typ, int mode, int closingtime, int openingtime, int extmode) {
  SDK_BEGIN("SetShutterEx", txt(typ), txt(mode), txt(closingtime), txt(openingtime),
            txt(extmode));
  SDK_CAMERA();
  REQUIRE(c->model.caps.ulFeatures & AC_FEATURES_SHUTTEREX, QCAM_NOT_SUPPORTED);
  if (unsigned r = shutter(ctx, typ, mode, closingtime, openingtime)) return r;
  // Checked before anything is stored, so a bad extmode leaves all the shutter settings unchanged.
  // SetShutter never touches shutter_ext.
  REQUIRE(shutter_mode_ok(extmode), QCAM_P5INVALID);
  c->shutter_type = typ;
  c->shutter_mode = mode;
  c->shutter_close = closingtime;
  c->shutter_open = openingtime;
  c->shutter_ext = extmode;
  return ctx.done(QCAM_SUCCESS);
}

// ---- intensifier -------------------------------------------------------------

unsigned int SetMCPGain(int gain) {
  SDK_BEGIN("SetMCPGain", txt(gain));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_MCPGAIN);
  // There is no check for a running acquisition, so the gain can be changed in the middle of one.
  REQUIRE(gain >= c->model.mcp_gain_low && gain <= c->model.mcp_gain_high, QCAM_P1INVALID);
  c->mcp_gain = gain;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGGain(int gain) {
  SDK_BEGIN("SetDDGGain", txt(gain));
  SDK_CAMERA();
  REQUIRE(is_intensified(c), QCAM_NOT_SUPPORTED);
  // The lower limit is 0 here and not mcp_gain_low; the upper limit is shared with SetMCPGain.
  REQUIRE(gain >= 0 && gain <= c->model.mcp_gain_high, QCAM_P1INVALID);
  c->ddg_gain = gain;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetMCPGating(int gating) {
  SDK_BEGIN("SetMCPGating", txt(gating));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_MCPGAIN);
  REQUIRE(bool_arg(gating), QCAM_P1INVALID);
  c->mcp_gating = gating;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetGate(float delay, float width, float step) {
  SDK_BEGIN("SetGate", txt(delay), txt(width), txt(step));
  SDK_CAMERA();
  REQUIRE(is_intensified(c), QCAM_NOT_SUPPORTED);
  REQUIRE(finite_nonneg(delay), QCAM_P1INVALID);
  REQUIRE(finite_nonneg(width), QCAM_P2INVALID);
  // The step may be negative, unlike the delay and the width, and unlike the step in
  // SetDDGGateStep.
  REQUIRE(std::isfinite(step), QCAM_P3INVALID);
  c->gate_delay = delay;
  c->gate_width = width;
  c->gate_step = step;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetGateMode(int gatemode) {
  SDK_BEGIN("SetGateMode", txt(gatemode));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_GATEMODE);
  REQUIRE(gatemode >= 0 && gatemode <= 5, QCAM_P1INVALID);
  c->gate_mode = gatemode;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGGateTime(uint64_t delay, uint64_t width) {
  SDK_BEGIN("SetDDGGateTime", txt(static_cast<unsigned long long>(delay)),
            txt(static_cast<unsigned long long>(width)));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_DDGTIMES);
  // Both values are unsigned and every value is accepted, so there is nothing to check.
  c->ddg_gate_delay = delay;
  c->ddg_gate_width = width;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGTimes(double t0, double t1, double t2) {
  SDK_BEGIN("SetDDGTimes", txt(t0), txt(t1), txt(t2));
  SDK_CAMERA();
  REQUIRE(is_intensified(c), QCAM_NOT_SUPPORTED);
  REQUIRE(finite_nonneg(t0), QCAM_P1INVALID);
  REQUIRE(finite_nonneg(t1), QCAM_P2INVALID);
  REQUIRE(finite_nonneg(t2), QCAM_P3INVALID);
  // Unlike the gate and gain setters around it, this one is refused during an acquisition.
  NOT_ACQUIRING();
  c->ddg_t0 = t0;
  c->ddg_t1 = t1;
  c->ddg_t2 = t2;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGGateStep(double step) {
  SDK_BEGIN("SetDDGGateStep", txt(step));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_GATESTEP);
  REQUIRE(finite_nonneg(step), QCAM_P1INVALID);
  c->ddg_gate_step = step;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGInsertionDelay(int state) {
  SDK_BEGIN("SetDDGInsertionDelay", txt(state));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_INSERTION_DELAY);
  REQUIRE(bool_arg(state), QCAM_P1INVALID);
  c->ddg_insertion_delay = state;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetDDGIntelligate(int state) {
  SDK_BEGIN("SetDDGIntelligate", txt(state));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_INTELLIGATE);
  REQUIRE(bool_arg(state), QCAM_P1INVALID);
  c->ddg_intelligate = state;
  return ctx.done(QCAM_SUCCESS);
}

// ---- readout electronics -------------------------------------------------------

unsigned int SetHSSpeed(int typ, int index) {
  SDK_BEGIN("SetHSSpeed", txt(typ), txt(index));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_HREADOUT);
  // Must pass before the next check, which uses typ as an index.
  REQUIRE(typ >= 0 && typ < amplifier_count(c), QCAM_P1INVALID);
  REQUIRE(index >= 0 && static_cast<std::size_t>(index) < c->model.hs_speeds[typ].size(),
          QCAM_P2INVALID);
  NOT_ACQUIRING();
  c->hs_type = typ;
  c->hs_index = index;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetVSSpeed(int index) {
  SDK_BEGIN("SetVSSpeed", txt(index));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_VREADOUT);
  REQUIRE(index >= 0 && static_cast<std::size_t>(index) < c->model.vs_speeds.size(),
          QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->vs_index = index;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetPreAmpGain(int index) {
  SDK_BEGIN("SetPreAmpGain", txt(index));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_PREAMPGAIN);
  REQUIRE(index >= 0 && static_cast<std::size_t>(index) < c->model.preamp_gains.size(),
          QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->preamp_index = index;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetOutputAmplifier(int typ) {
  SDK_BEGIN("SetOutputAmplifier", txt(typ));
  SDK_CAMERA();
  REQUIRE(typ >= 0 && typ < amplifier_count(c), QCAM_P1INVALID);
  NOT_ACQUIRING();
  // Kept apart from hs_type: choosing an amplifier here does not change the speed selection, nor
  // does SetHSSpeed change the amplifier.
  c->amplifier = typ;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetEMCCDGain(int gain) {
  SDK_BEGIN("SetEMCCDGain", txt(gain));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_EMCCDGAIN);
  EMRange r = em_range(c);
  // Checked against the range for the present mode and advanced state. Later changes to those
  // clamp the stored gain instead of failing.
  REQUIRE(gain >= r.low && gain <= r.high, QCAM_P1INVALID);
  c->em_gain = gain;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetEMGainMode(int mode) {
  SDK_BEGIN("SetEMGainMode", txt(mode));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_EMCCDGAIN);
  // Bit n of the capability word stands for mode n, so mode 2 needs bit value 4. The range test
  // comes first and keeps the shift valid.
  REQUIRE(mode >= 0 && mode <= 3 && (c->model.caps.ulEMGainCapability & (1u << mode)),
          QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->em_mode = mode;
  // The mode has to be stored first, because the clamp reads its range from it.
  clamp_em_gain(c);
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetEMAdvanced(int state) {
  SDK_BEGIN("SetEMAdvanced", txt(state));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_EMADVANCED);
  REQUIRE(bool_arg(state), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->em_advanced = state;
  // Switching the advanced range off can lower the gain; switching it on again does not bring the
  // old value back.
  clamp_em_gain(c);
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetVSAmplitude(int index) {
  SDK_BEGIN("SetVSAmplitude", txt(index));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_VSAMPLITUDE);
  REQUIRE(index >= 0 && index <= 4, QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->vs_amplitude = index;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetHighCapacity(int state) {
  SDK_BEGIN("SetHighCapacity", txt(state));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_HIGHCAPACITY);
  REQUIRE(bool_arg(state), QCAM_P1INVALID);
  NOT_ACQUIRING();
  c->high_capacity = state;
  return ctx.done(QCAM_SUCCESS);
}

// ---- thermal -----------------------------------------------------------------

unsigned int CoolerON(void) {
  SDK_BEGIN("CoolerON");
  SDK_CAMERA();
  // Switching on a cooler that already runs changes nothing, so the progress towards a stable
  // temperature is kept.
  if (!c->cooler_on) {
    c->cooler_on = true;
    c->reached = c->stabilised = c->drifting = false;
    c->in_band_s = 0;
  }
  return ctx.done(QCAM_SUCCESS);
}

unsigned int CoolerOFF(void) {
  SDK_BEGIN("CoolerOFF");
  SDK_CAMERA();
  c->cooler_on = false;
  c->reached = c->stabilised = c->drifting = false;
  c->in_band_s = 0;
  return ctx.done(QCAM_SUCCESS);
}

unsigned int SetTemperature(int temperature) {
  SDK_BEGIN("SetTemperature", txt(temperature));
  SDK_CAMERA();
  SET_FN(AC_SETFUNCTION_TEMPERATURE);
  REQUIRE(temperature >= c->model.temp_min && temperature <= c->model.temp_max, QCAM_P1INVALID);
  // Only a new set point restarts the stabilisation; sending the same one again keeps the flags
  // and the time in band.
  if (temperature != c->set_point) {
    c->set_point = temperature;
    c->reached = c->stabilised = c->drifting = false;
    c->in_band_s = 0;
  }
  return ctx.done(QCAM_SUCCESS);
}

unsigned int GetTemperatureF(float* temperature) {
  SDK_BEGIN("GetTemperatureF");
  SDK_CAMERA();
  REQUIRE(c->model.caps.ulGetFunctions & AC_GETFUNCTION_TEMPERATURE, QCAM_NOT_SUPPORTED);
  REQUIRE(temperature != nullptr, QCAM_P1INVALID);
  // While acquiring, only models with the matching feature can be read; the others answer
  // QCAM_ACQUIRING and leave the output alone.
  REQUIRE(!c->acq.running || (c->model.caps.ulFeatures & AC_FEATURES_TEMPERATUREDURINGACQUISITION),
          QCAM_ACQUIRING);
  *temperature = c->temperature;
  // The result is the thermal state and not a plain success code; the reading has been stored by
  // then whatever the state is.
  return ctx.done(temperature_status(*c));
}

unsigned int SetFanMode(int mode) {
  SDK_BEGIN("SetFanMode", txt(mode));
  SDK_CAMERA();
  REQUIRE(c->model.caps.ulFeatures & (AC_FEATURES_FANCONTROL | AC_FEATURES_MIDFANCONTROL),
          QCAM_NOT_SUPPORTED);
  REQUIRE(mode >= 0 && mode <= 2, QCAM_P1INVALID);
  // Mode 1 needs the mid-speed feature of its own. Modes 0 and 2 work with either fan feature.
  REQUIRE(mode != 1 || (c->model.caps.ulFeatures & AC_FEATURES_MIDFANCONTROL), QCAM_P1INVALID);
  c->fan_mode = mode;
  return ctx.done(QCAM_SUCCESS);
}

}  // extern "C"
