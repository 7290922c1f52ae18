#include "frame_meta.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "varox/clock.h"
#include "varox/eq_data.h"
#include "varox/text_buf.h"

namespace varox::detail {

using varox::MetaType;

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The metadata a camera's declared properties give, by their key (see
// varox::PropertyInfo): the camera class says which of its properties
// carries which, and whether its camera has the feature behind it.
struct NumberField {
  const char* key;
  double FrameMeta::*member;
  varox::MetaType type;  // number or integer
};
struct TextField {
  const char* key;
  std::string FrameMeta::*member;
};

constexpr NumberField kNumbers[] = {
    {"exposure_s", &FrameMeta::exposure_s, MetaType::number},
    {"accumulation_cycle_s", &FrameMeta::accumulation_cycle_s, MetaType::number},
    {"accumulations", &FrameMeta::accumulations, MetaType::integer},
    {"crop_mode", &FrameMeta::crop_mode, MetaType::integer},
    {"temperature_c", &FrameMeta::temperature_c, MetaType::number},
    {"set_point_c", &FrameMeta::set_point_c, MetaType::number},
    {"em_gain", &FrameMeta::em_gain, MetaType::integer},
    {"em_gain_mode", &FrameMeta::em_gain_mode, MetaType::integer},
    {"mcp_gain", &FrameMeta::mcp_gain, MetaType::integer},
    {"mcp_gate", &FrameMeta::mcp_gate, MetaType::integer},
    {"gate_delay", &FrameMeta::gate_delay, MetaType::number},
    {"gate_width", &FrameMeta::gate_width, MetaType::number},
    {"gate_mode", &FrameMeta::gate_mode, MetaType::integer},
};

constexpr TextField kTexts[] = {
    {"temperature_status", &FrameMeta::temperature_status},
    {"camera_model", &FrameMeta::camera_model},
    {"hs_speed", &FrameMeta::hs_speed},
    {"vs_speed", &FrameMeta::vs_speed},
    {"preamp_gain", &FrameMeta::preamp_gain},
    {"em_gain_mode_name", &FrameMeta::em_gain_mode_name},
    {"shutter", &FrameMeta::shutter},
};

// Names of the acquisition modes (ACQ.MODE 1 to 5).
constexpr const char* kAcqModes[] = {"", "single scan", "accumulate", "kinetics", "fast kinetics", "run till abort"};

const NumberField* number_field(std::string_view key) {
  for (const NumberField& f : kNumbers)
    if (key == f.key) return &f;
  return nullptr;
}

const TextField* text_field(std::string_view key) {
  for (const TextField& f : kTexts)
    if (key == f.key) return &f;
  return nullptr;
}

// A float as the shortest decimal that reads back to it (0.02f is 0.02, not
// 0.0199999995529651641845703125).
double shortest_decimal(float v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double d = v;
  std::from_chars(buf, end, d);
  return d;
}

double number_of(const EqData& d, MetaType type) {
  if (type == MetaType::integer) return std::round(d.get_double());
  return d.type() == DATA_FLOAT ? shortest_decimal(static_cast<float>(d.get_double())) : d.get_double();
}

bool same_caps(const varox::CameraCapabilities& a, const varox::CameraCapabilities& b) {
  return a.known == b.known && a.set_functions == b.set_functions && a.features == b.features &&
         a.frame_count == b.frame_count;
}

// The key a property fills: a number or a text field (one of them set).
struct Slot {
  const NumberField* number = nullptr;
  const TextField* text = nullptr;
  const char* key() const { return number ? number->key : text->key; }
};

// What the settings part of a frame's metadata was read from, taken for
// every frame without reading a value: generations and counters that change
// after one of those values was stored, and the few plain values themselves.
struct SettingsKey {
  std::uint64_t properties = 0, keyed = 0, texts = 0, facts = 0, members = 0;
  bool camera_up = false, frame_count = false, background = false;
  int bit_depth = 0;
  bool operator==(const SettingsKey&) const = default;
};

SettingsKey settings_key(const bcam_base& cam) {
  SettingsKey k;
  k.properties = cam.properties_generation();
  k.keyed = cam.meta_values_generation();
  k.texts = varox::TextBuf::generation();
  k.facts = cam.facts_generation();
  // The camera base's own properties a frame's metadata reads.
  const D_fct* const members[] = {&cam.model_,   &cam.acq_mode_, &cam.read_mode_, &cam.trigger_mode_,
                                  &cam.x_start_, &cam.x_end_,    &cam.y_start_,   &cam.y_end_,
                                  &cam.hbin_,    &cam.vbin_,     &cam.max_width_, &cam.max_height_};
  for (const D_fct* p : members) k.members += p->publish_count();
  k.camera_up = cam.camera_up.load();
  k.frame_count = cam.frames_lost_.value() >= 0;
  k.background = cam.bkg_subst_enabled.load();
  k.bit_depth = cam.bit_depth.load();
  return k;
}

std::atomic<std::uint64_t> last_settings_id{0};

}  // namespace

struct MetaIndex::State {
  std::mutex mx;
  bool built = false;
  std::uint64_t gen = 0;
  varox::CameraCapabilities caps;
  std::vector<D_fct*> properties;   // that fill a key, in registration order
  std::vector<Slot> slots;          // the key of each
  std::vector<std::string> absent;  // keys no property of the index fills
  std::vector<char> ok;             // per property: its value was read (one frame's scratch)
  std::uint64_t builds = 0;
  // The settings part as last read (settings_id 0: none yet) and what it was read at.
  SettingsKey key;
  varox::FrameMeta settings;
  std::uint64_t readings = 0;
};

MetaIndex::MetaIndex() : st_(std::make_unique<State>()) {}
MetaIndex::~MetaIndex() = default;

std::uint64_t MetaIndex::builds() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->builds;
}

std::uint64_t MetaIndex::settings_readings() const {
  std::lock_guard<std::mutex> lk(st_->mx);
  return st_->readings;
}

namespace {

// The properties of `all` that fill a key the camera has.
void build_index(MetaIndex::State& st, const std::vector<D_fct*>& all, const varox::CameraCapabilities& caps) {
  st.properties.clear();
  st.slots.clear();
  for (D_fct* p : all) {
    const varox::PropertyInfo& info = p->info();
    if (info.meta == MetaType::none || varox::supported(info, caps) == false) continue;
    Slot s{number_field(info.key), nullptr};
    if (!s.number) s.text = text_field(info.key);
    if (!s.number && !s.text) continue;
    st.properties.push_back(p);
    st.slots.push_back(s);
  }
  auto filled = [&](const char* key) {
    return std::any_of(st.slots.begin(), st.slots.end(),
                       [&](const Slot& s) { return std::string_view(s.key()) == key; });
  };
  st.absent.clear();
  for (const NumberField& f : kNumbers)
    if (!filled(f.key)) st.absent.emplace_back(f.key);
  for (const TextField& f : kTexts)
    if (!filled(f.key)) st.absent.emplace_back(f.key);
  st.caps = caps;
  st.built = true;
  ++st.builds;
}

// Every keyed field starts absent; the properties of the index fill those
// they have. A key whose every property failed to give a value stays absent.
void fill_indexed(MetaIndex::State& st, const std::vector<D_fct*>& props, FrameMeta* m) {
  for (const NumberField& f : kNumbers) m->*f.member = kNone;
  for (const TextField& f : kTexts) (m->*f.member).clear();
  m->absent = st.absent;
  st.ok.assign(props.size(), 0);
  EqData d;
  for (std::size_t i = 0; i < props.size(); ++i) {
    props[i]->get_publication_data(d);
    if (d.error() != 0) continue;
    const Slot& s = st.slots[i];
    if (s.number)
      m->*s.number->member = never_read(*props[i]) ? kNone : number_of(d, s.number->type);
    else
      m->*s.text->member = d.get_string();
    st.ok[i] = 1;
  }
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (st.ok[i]) continue;
    const std::string_view key = st.slots[i].key();
    bool got = false;
    for (std::size_t j = 0; j < props.size() && !got; ++j) got = st.ok[j] && key == st.slots[j].key();
    if (!got && m->has(key)) m->absent.emplace_back(key);
  }
}

// Caller holds st.mx.
void fill_declared(const bcam_base& cam, MetaIndex::State& st, FrameMeta* m) {
  const varox::CameraCapabilities caps = cam.capabilities();
  if (st.built && same_caps(caps, st.caps) &&
      cam.with_properties_at(st.gen, st.properties,
                             [&](const std::vector<D_fct*>& props) { fill_indexed(st, props, m); }))
    return;
  // Read before the properties are pinned: a change in between makes the
  // next frame build the index again.
  st.gen = cam.properties_generation();
  cam.with_properties([&](const std::vector<D_fct*>& all) {
    build_index(st, all, caps);
    fill_indexed(st, st.properties, m);
  });
}

}  // namespace

const char* software_version() { return "varox camera server 1.0"; }

bool never_read(const D_fct& p) {
  const varox::PropertyInfo& info = p.info();
  return !info.setting && *info.key != '\0' && p.timestamp().empty();
}

std::span<const std::pair<const char*, MetaType>> declared_meta_keys() {
  static const std::vector<std::pair<const char*, MetaType>> keys = [] {
    std::vector<std::pair<const char*, MetaType>> k;
    for (const NumberField& f : kNumbers) k.emplace_back(f.key, f.type);
    for (const TextField& f : kTexts) k.emplace_back(f.key, MetaType::text);
    return k;
  }();
  return keys;
}

namespace {

// Everything of a frame's metadata but the frame's own fields. Caller holds st.mx.
void fill_settings(const bcam_base& cam, MetaIndex::State& st, FrameMeta* m) {
  fill_declared(cam, st, m);
  m->serial_number = cam.camera_serial();
  m->head_model = cam.model_.value();
  if (m->head_model.empty()) m->head_model = cam.head_model;
  m->intensified = cam.camera_intensified();
  m->read_mode_name = cam.read_mode_str.str();
  m->trigger_mode_name = cam.trigger_mode_str.str();
  m->background_state = cam.bkg_subst_str.str();
  m->acq_mode = cam.acq_mode_.value();
  m->acq_mode_name = m->acq_mode >= 1 && m->acq_mode <= 5 ? kAcqModes[m->acq_mode] : "";
  m->read_mode = cam.read_mode_.value();
  m->trigger_mode = cam.trigger_mode_.value();
  m->x_start = cam.x_start_.value();
  m->x_end = cam.x_end_.value();
  m->y_start = cam.y_start_.value();
  m->y_end = cam.y_end_.value();
  m->hbin = cam.hbin_.value();
  m->vbin = cam.vbin_.value();
  m->sensor_width = cam.max_width_.value();
  m->sensor_height = cam.max_height_.value();
  m->background_subtracted = cam.bkg_subst_enabled.load();
  m->bit_depth = cam.bit_depth.load();
  m->software = software_version();
}

// The settings in force into *m: read again only when a value behind them
// was stored since they were last read, copied only into a frame that does
// not hold that reading already.
void take_settings(const bcam_base& cam, MetaIndex::State& st, FrameMeta* m) {
  std::lock_guard<std::mutex> lk(st.mx);
  // The key before the values: a value stored while they are read makes the
  // next frame read them again.
  const SettingsKey key = settings_key(cam);
  if (st.settings.settings_id == 0 || !(key == st.key)) {
    st.key = key;
    fill_settings(cam, st, &st.settings);
    st.settings.settings_id = ++last_settings_id;
    ++st.readings;
  }
  if (m->settings_id != st.settings.settings_id) *m = st.settings;
}

}  // namespace

void fill_frame_meta(const bcam_base& cam, int width, int height, FrameMeta* m, MetaIndex* index) {
  if (index) {
    take_settings(cam, *index->st_, m);
  } else {
    MetaIndex once;
    fill_settings(cam, *once.st_, m);
    m->settings_id = 0;
  }
  m->location = cam.name();
  m->frame = static_cast<std::uint32_t>(cam.frame_counter_.value());
  m->event = cam.event_number();
  m->readout_utc_us = clock::now_us();
  m->readout_mono_us = clock::steady_us();
  m->width = width;
  m->height = height;
  m->spectrum = height == 1;
  m->software_correction.clear();  // named by the correction when it corrects this frame
  m->correction_dark.clear(), m->correction_flat.clear();
}

}  // namespace varox::detail

namespace {

// Infinities become null as well as NaN; a real 0 stays 0.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

namespace {

std::string build_meta_json(const varox::FrameMeta& m) {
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
      {"software_correction", m.software_correction},
      {"correction_dark", m.correction_dark},
      {"correction_flat", m.correction_flat},
      {"bit_depth", m.bit_depth},
      {"software", m.software},
  };
  // A whole number goes out as one; a feature the camera lacks as null.
  for (const auto& [key, type] : varox::detail::declared_meta_keys()) {
    if (!m.has(key)) {
      j[key] = nullptr;
    } else if (type == varox::MetaType::integer) {
      const double v = j[key].is_number() ? j[key].get<double>() : varox::detail::kNone;
      const bool negative_zero = v == 0 && std::signbit(v);
      if (std::isfinite(v) && std::abs(v) < 9e15 && v == std::floor(v) && !negative_zero)
        j[key] = static_cast<std::int64_t>(v);
    }
  }
  // Texts from the camera may hold any bytes: replaced, never an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string varox::frame_meta_json(const FrameMeta& m) {
  const MetaJsonOnce& once = m.json;
  std::lock_guard<std::mutex> lk(once.mx_);
  if (!once.frozen_) return build_meta_json(m);
  if (!once.built_) {
    once.json_ = build_meta_json(m);
    once.built_ = true;
  }
  return once.json_;
}
