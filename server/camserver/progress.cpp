/*
 * Reports the state of cameras in lines on standard error, while the server runs and while it
 * waits for sensors to warm up. Both classes are driven by repeated tick() calls, decide by the
 * steady clock what is due, and keep a little state per camera between calls. They read camera
 * properties by name through value_of. StopProgress also hands its figures to a callback, and
 * done() sends a last set without printing.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "varox/bcam_base.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace camserver {
namespace {

// Compared whole with temperature_status; any other text counts as not stabilised.
constexpr const char* kStabilised = "Cooler Stabilised at target Temperature";

// A property's value by name, or by the key it is declared with (lower
// case: the camera's values), read while the property is held (see
// EqFct::with_property); `fallback` when there is none of that kind.
template <class P, class T>
T value_of(bcam_base* cam, const char* name, T fallback) {
  const std::string key_name = varox::name_with_key(*cam, name);
  cam->with_property(key_name.empty() ? std::string(name) : key_name, [&](D_fct& d) {
    // A property of another type fails the cast and leaves `fallback` as it was; nothing is
    // converted.
    if (auto* p = dynamic_cast<P*>(&d)) fallback = p->value();
  });
  return fallback;
}

float float_value(bcam_base* cam, const char* name) { return value_of<varox::D_value<float>>(cam, name, 0.0f); }

int int_value(bcam_base* cam, const char* name) { return value_of<varox::D_value<int>>(cam, name, 0); }

std::string text_value(bcam_base* cam, const char* name) {
  return value_of<D_cam_param_str_const>(cam, name, std::string());
}

}  // namespace

// The pointers are kept but not owned, so the cameras must outlive this object.
RunProgress::RunProgress(std::vector<bcam_base*> cameras) {
  for (bcam_base* c : cameras) cams_.push_back(Camera{c});
}

void RunProgress::tick() {
  const std::int64_t now = varox::clock::steady_us();
  for (Camera& c : cams_) {
    // A camera that is down keeps its next_us, so once it is up again an overdue line comes with
    // the next tick.
    if (now < c.next_us || !c.cam->camera_up.load()) continue;
    const float sensor = float_value(c.cam, "temperature_c");
    const float set_point = float_value(c.cam, "set_point_c");
    const std::string status = text_value(c.cam, "temperature_status");
    if (status.empty()) continue;  // no temperature read yet
    const bool cooling = int_value(c.cam, "cooler_on") != 0;
    const bool stabilised = status == kStabilised;
    const float rate = float_value(c.cam, "IMAGE.RATE");
    if (cooling && !stabilised) {
      varox::printftostderr(c.cam->name(), "cooling: sensor at %.1f C, set point %.1f C (%s), %.1f images/s",
                            sensor, set_point, status.c_str(), rate);
      // Rearms the one-time "stabilised" line for the next time the set point is reached.
      c.stabilised = false;
      c.next_us = now + kCoolingEveryUs;
      continue;
    }
    if (stabilised && !c.stabilised) {
      varox::printftostderr(c.cam->name(), "sensor stabilised at %.1f C", sensor);
      c.stabilised = true;
    }
    // With acquisition off the line says so (and how to switch it on).
    const bool on = int_value(c.cam, "START") != 0;
    varox::printftostderr(c.cam->name(), "%s: %.1f images/s, frame %d, %d skipped, %d lost, sensor at %.1f C (%s)",
                          on ? "acquiring" : "idle, acquisition off (START = 0; set START 1 to acquire)", rate,
                          int_value(c.cam, "FRAME.COUNTER"), int_value(c.cam, "SKIPPED.EVENTS"),
                          int_value(c.cam, "FRAMES.LOST"), sensor, status.c_str());
    c.next_us = now + kSummaryEveryUs;
  }
}

std::string duration_text(double seconds) {
  // Rounds before splitting, so the seconds part never shows 60: 59.6 gives "1 min 0 s". There are
  // no hours; 3700 gives "61 min 40 s".
  const long s = std::lround(std::max(0.0, seconds));
  if (s < 60) return std::to_string(s) + " s";
  return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}

StopProgress::StopProgress(std::vector<bcam_base*> cameras, float warm_c, Publish publish)
    : warm_c_(warm_c), publish_(std::move(publish)) {
  for (bcam_base* c : cameras) cams_.push_back(Camera{c});
}

// A camera's state now, before any warming rate is known.
WarmUp StopProgress::warm_up_now(const Camera& c) const {
  WarmUp w;
  w.location = c.cam->name();
  w.switch_off_above_c = warm_c_;
  w.up = c.cam->camera_up.load();
  w.temperature_c = float_value(c.cam, "temperature_c");
  return w;
}

void StopProgress::tick(bool asked) {
  const std::int64_t now = varox::clock::steady_us();
  if (now < next_us_ && !asked) return;
  // A line that was asked for also restarts the interval, so the next regular one comes a full
  // kEveryUs later.
  next_us_ = now + kEveryUs;
  std::vector<WarmUp> state;
  for (Camera& c : cams_) {
    WarmUp w = warm_up_now(c);
    // A camera that is down gets no line but stays in the published list.
    if (!w.up) {
      state.push_back(std::move(w));
      continue;
    }
    const auto t = static_cast<float>(*w.temperature_c);
    char warm[160];
    // The first reading has nothing to compare with, and without elapsed time the rate below would
    // divide by zero.
    if (c.last_us < 0 || now <= c.last_us) {
      std::snprintf(warm, sizeof warm, "switched off once above %.1f C (measuring the warming rate)", warm_c_);
    } else {
      // 60e6 microseconds make a minute. From -20 to -19 C in 5 s is 12 C/min; with a limit of 5
      // C, 24 degrees remain, which gives 120 s.
      const double per_min = (t - c.last_c) / (static_cast<double>(now - c.last_us) / 60e6);
      w.warming_c_per_min = per_min;
      // A sensor that is steady or cooling gets no estimate, since the division would give a huge
      // or negative time.
      if (per_min > 0.01) w.seconds_left = std::max(0.0, (warm_c_ - t) / per_min * 60.0);
      const std::string left = w.seconds_left ? "in about " + duration_text(*w.seconds_left) : "when it warms";
      std::snprintf(warm, sizeof warm, "warming %.1f C/min, switched off once above %.1f C, %s", per_min, warm_c_,
                    left.c_str());
    }
    // The next rate is measured from this reading, so it covers one interval and not the whole
    // warm-up.
    c.last_c = t;
    c.last_us = now;
    varox::printftostderr(c.cam->name(), "shutting down: sensor at %.1f C, %s%s", t, warm,
                          asked ? " (another Ctrl-C does not skip the warm-up: the camera is switched off only "
                                  "when warm; the stop gives up after the shutdown time-out)"
                                : "; a second Ctrl-C does not skip this");
    state.push_back(std::move(w));
  }
  if (publish_) publish_(std::move(state));
}

// Ignores the interval and leaves rate and time left unset, as no more warming is being measured.
void StopProgress::done() {
  if (!publish_) return;
  std::vector<WarmUp> state;
  for (Camera& c : cams_) state.push_back(warm_up_now(c));
  publish_(std::move(state));
}

}  // namespace camserver
