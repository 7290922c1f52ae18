/*
 * Collects one frame's metadata from the camera object and turns such a record into JSON.
 * fill_frame_meta() walks two tables that pair property names with record members, then copies the
 * rest from the camera's own fields. A number that cannot be read travels as NaN and comes out of
 * frame_meta_json() as null, so a missing value is never mistaken for zero.
 */
#include "frame_meta.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "varox/clock.h"
#include "varox/eq_data.h"

namespace varox::detail {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Values read from the camera's properties by name: a camera that has no
// such property leaves the number NaN and the text empty.
struct NumberField {
  const char* property;
  // A pointer to member lets one loop fill different fields of the record.
  double FrameMeta::*member;
};
struct TextField {
  const char* property;
  std::string FrameMeta::*member;
};

// Counts and modes are doubles here too, so that they can be NaN when absent. A new row only fills
// the record; the key in frame_meta_json() has to be added separately.
constexpr NumberField kNumbers[] = {
    {"EXPOSURE", &FrameMeta::exposure_s},          {"TIME.ACCUM", &FrameMeta::accumulation_cycle_s},
    {"N.ACCUM", &FrameMeta::accumulations},        {"CROP.MODE", &FrameMeta::crop_mode},
    {"TEMP.RB", &FrameMeta::temperature_c},        {"TEMP.SET", &FrameMeta::set_point_c},
    {"EMCCD.GAIN.VAL", &FrameMeta::em_gain},       {"EMCCD.GAIN.MODE", &FrameMeta::em_gain_mode},
    {"MCPGAIN", &FrameMeta::mcp_gain},             {"MCPGATE", &FrameMeta::mcp_gate},
    {"GTDELAY", &FrameMeta::gate_delay},           {"GTWIDTH", &FrameMeta::gate_width},
    {"GTMODE", &FrameMeta::gate_mode},
};

constexpr TextField kTexts[] = {
    {"TEMP.STS", &FrameMeta::temperature_status},  {"CAMERA.TYPE", &FrameMeta::camera_model},
    {"CAMERA.ID", &FrameMeta::serial_number},      {"MODEL", &FrameMeta::head_model},
    {"HS.VAL", &FrameMeta::hs_speed},              {"VS.VAL", &FrameMeta::vs_speed},
    {"PREAMP.GAIN.VAL", &FrameMeta::preamp_gain},  {"EMCCD.GAIN.MODE.NAME", &FrameMeta::em_gain_mode_name},
    {"SHUTTER", &FrameMeta::shutter},              {"READ.MODE.NAME", &FrameMeta::read_mode_name},
    {"TRIGGER.MODE.NAME", &FrameMeta::trigger_mode_name}, {"BKG.SUBST.NAME", &FrameMeta::background_state},
};

// Names of the acquisition modes (ACQ.MODE 1 to 5).
constexpr const char* kAcqModes[] = {"", "single scan", "accumulate", "kinetics", "fast kinetics", "run till abort"};

// True only if the property exists and its data carry no error. The caller reuses `d` from one
// property to the next, so its content counts only after a true result.
bool read_value(const bcam_base& cam, const char* name, EqData* d) {
  bool found = cam.with_property(name, [&](D_fct& p) { p.get_publication_data(*d); });
  return found && d->error() == 0;
}

}  // namespace

const char* software_version() { return "varox camera server 1.0"; }

void fill_frame_meta(const bcam_base& cam, int width, int height, FrameMeta* m) {
  m->location = cam.name();
  m->frame = static_cast<std::uint32_t>(cam.frame_counter_.value());
  m->event = cam.event_number();
  // The readout time is the moment of this call, so it should come right after the readout. The
  // FITS DATE-OBS is worked back from it. The two clocks are read one after the other to describe
  // nearly the same instant.
  m->readout_utc_us = clock::now_us();
  m->readout_mono_us = clock::steady_us();
  EqData d;
  // A camera without TEMP.RB gets temperature_c NaN: the FITS header then has no CCD-TEMP and the
  // JSON says null.
  for (const NumberField& f : kNumbers) m->*f.member = read_value(cam, f.property, &d) ? d.get_double() : kNone;
  for (const TextField& f : kTexts) m->*f.member = read_value(cam, f.property, &d) ? d.get_string() : std::string();
  // Must follow the text loop, which would otherwise overwrite this fallback with an empty text.
  if (m->head_model.empty()) m->head_model = cam.head_model;
  // Decided by the property's presence, not its value: if MCPGAIN exists but reads with an error,
  // this is true while mcp_gain is NaN.
  m->intensified = cam.find_property("MCPGAIN") != nullptr;
  m->acq_mode = cam.acq_mode_.value();
  // The range test guards the table index: 3 gives "kinetics", while 0 or 6 gives an empty name.
  m->acq_mode_name = m->acq_mode >= 1 && m->acq_mode <= 5 ? kAcqModes[m->acq_mode] : "";
  m->read_mode = cam.read_mode_.value();
  m->trigger_mode = cam.trigger_mode_.value();
  m->x_start = cam.x_start_.value();
  m->x_end = cam.x_end_.value();
  m->y_start = cam.y_start_.value();
  m->y_end = cam.y_end_.value();
  m->hbin = cam.hbin_.value();
  m->vbin = cam.vbin_.value();
  // The size comes from the caller's image, not from the region and binning fields above.
  m->width = width;
  m->height = height;
  m->sensor_width = cam.max_width_.value();
  m->sensor_height = cam.max_height_.value();
  // A single row counts as a spectrum, so 1024 x 1 is one and 1024 x 2 is not.
  m->spectrum = height == 1;
  m->background_subtracted = cam.bkg_subst_enabled.load();
  m->bit_depth = cam.bit_depth.load();
  m->software = software_version();
}

}  // namespace varox::detail

namespace {

// Infinities become null as well as NaN; a real 0 stays 0.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

// Returns one compact object on a single line. The stream header inserts this text unparsed as its
// "meta" value, so it must remain a complete JSON value. Keys come out sorted by name, not in the
// order listed here.
std::string varox::frame_meta_json(const FrameMeta& m) {
  // The list becomes an object only while each entry is a pair that starts with a string; one
  // entry of another shape would turn the whole into an array.
  nlohmann::json j = {
      {"location", m.location},
      {"run", m.run},
      {"frame", m.frame},
      {"event", m.event},
      {"index", m.index},
      {"start_utc_us", m.start_utc_us},
      {"start_mono_us", m.start_mono_us},
      {"readout_utc_us", m.readout_utc_us},
      {"readout_mono_us", m.readout_mono_us},
      {"frames_lost", m.frames_lost},
      {"exposure_s", number(m.exposure_s)},
      {"accumulation_cycle_s", number(m.accumulation_cycle_s)},
      {"accumulations", number(m.accumulations)},
      {"acq_mode", m.acq_mode},
      {"acq_mode_name", m.acq_mode_name},
      {"read_mode", m.read_mode},
      {"read_mode_name", m.read_mode_name},
      {"trigger_mode", m.trigger_mode},
      {"trigger_mode_name", m.trigger_mode_name},
      {"x_start", m.x_start},
      {"x_end", m.x_end},
      {"y_start", m.y_start},
      {"y_end", m.y_end},
      {"hbin", m.hbin},
      {"vbin", m.vbin},
      {"crop_mode", number(m.crop_mode)},
      {"width", m.width},
      {"height", m.height},
      {"sensor_width", m.sensor_width},
      {"sensor_height", m.sensor_height},
      {"spectrum", m.spectrum},
      {"temperature_c", number(m.temperature_c)},
      {"set_point_c", number(m.set_point_c)},
      {"temperature_status", m.temperature_status},
      {"camera_model", m.camera_model},
      {"serial_number", m.serial_number},
      {"head_model", m.head_model},
      {"hs_speed", m.hs_speed},
      {"vs_speed", m.vs_speed},
      {"preamp_gain", m.preamp_gain},
      {"em_gain", number(m.em_gain)},
      {"em_gain_mode", number(m.em_gain_mode)},
      {"em_gain_mode_name", m.em_gain_mode_name},
      {"intensified", m.intensified},
      {"mcp_gain", number(m.mcp_gain)},
      {"mcp_gate", number(m.mcp_gate)},
      {"gate_delay", number(m.gate_delay)},
      {"gate_width", number(m.gate_width)},
      {"gate_mode", number(m.gate_mode)},
      {"shutter", m.shutter},
      {"background_subtracted", m.background_subtracted},
      {"background_state", m.background_state},
      {"bit_depth", m.bit_depth},
      {"software", m.software},
  };
  // Texts from the camera may hold any bytes: replaced, never an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
