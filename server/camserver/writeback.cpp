#include "writeback.h"

#include <fstream>
#include <sstream>

#include "varox/bcam_base.h"
#include "varox/changes.h"
#include "varox/printing.h"
#include "varox/properties.h"

namespace camserver {

namespace {

using varox::config::plain_decimal;

std::string iiii_text(const IIII& v) {
  return std::to_string(v.i1_data) + " " + std::to_string(v.i2_data) + " " + std::to_string(v.i3_data) + " " +
         std::to_string(v.i4_data);
}

// Value text of a pending request, or "" when the property has none.
std::string pending(D_fct* p) {
  if (auto* i = dynamic_cast<D_cam_param_int*>(p)) {
    int r = i->new_val.load();
    // A request counts as pending if it differs from the value in force or its flag is still set.
    // With 10 in force and 20 requested, the text is "20".
    if (r != i->value() || i->changed.load()) return std::to_string(r);
  } else if (auto* f = dynamic_cast<D_cam_param_float*>(p)) {
    float r = f->new_val.load();
    if (r != f->value() || f->changed.load()) return plain_decimal(r);
  } else if (auto* q = dynamic_cast<D_cam_param_iiii*>(p)) {
    IIII r = q->new_val.load();
    if (!(r == q->value()) || q->changed.load()) return iiii_text(r);
  }
  return {};
}

std::string in_force(D_fct* p) {
  // Floats use the same formatting as in pending(), so requested and active values have the same
  // form.
  if (auto* f = dynamic_cast<varox::D_value<float>*>(p)) return plain_decimal(f->value());
  return p->value_text();
}

std::string read_text(const std::string& path, bool* ok) {
  try {
    *ok = true;
    return varox::config::read_file(path);
  } catch (const varox::config::ConfigError&) {
    *ok = false;
  }
  return {};
}

void say(const std::string& location, const std::string& text, varox::LogLevel level) {
  varox::printtostderr(location, text, varox::level_flag(level));
}

}  // namespace

std::map<std::string, std::string> file_values(EqFct& location) {
  std::map<std::string, std::string> out;
  location.with_properties([&](const std::vector<D_fct*>& list) {
    for (D_fct* p : list) {
      if (!p->writable()) continue;
      std::string v = pending(p);
      out[p->name()] = v.empty() ? in_force(p) : v;
    }
  });
  // A stop while missing images have the camera offline keeps the run on.
  auto* cam = dynamic_cast<bcam_base*>(&location);
  if (auto s = out.find("START"); cam && s != out.end() && s->second == "0" && cam->acquisition_wanted()) s->second = "1";
  return out;
}

bool request_value(D_fct* p, const std::string& text) {
  std::istringstream in(text);
  if (auto* i = dynamic_cast<D_cam_param_int*>(p)) {
    int v = 0;
    if (!(in >> v)) return false;
    // The value is stored before the flag, so code that reacts to the flag finds the new value in
    // place. Text that does not parse returns earlier and leaves the property untouched.
    i->new_val = v;
    i->changed = true;
  } else if (auto* f = dynamic_cast<D_cam_param_float*>(p)) {
    float v = 0;
    if (!(in >> v)) return false;
    f->new_val = v;
    f->changed = true;
  } else if (auto* q = dynamic_cast<D_cam_param_iiii*>(p)) {
    IIII v;
    // All four numbers must parse before any of them is requested.
    if (!(in >> v.i1_data >> v.i2_data >> v.i3_data >> v.i4_data)) return false;
    q->new_val = v;
    q->changed = true;
  } else {
    return false;
  }
  return true;
}

WriteBack::WriteBack(varox::config::File file, std::vector<EqFct*> locations)
    : file_(std::move(file)), locations_(std::move(locations)) {
  bool ok = false;
  loaded_text_ = read_text(file_.path, &ok);
  for (std::size_t i = 0; i < locations_.size() && i < file_.locations.size(); ++i) {
    for (const auto& e : file_.locations[i].entries) {
      D_fct* p = locations_[i]->find_property(e.name);
      if (p && p->writable() && !varox::config::within_bounds(p, nullptr))
        deferred_.push_back(Deferred{locations_[i]->name(), e.name, e.value, e.line, varox::config::limited_text(p)});
    }
  }
  for (EqFct* loc : locations_) {
    configured_[loc->name()] = file_values(*loc);
    early_writes_[loc->name()] = std::make_unique<varox::ChangeSubscription>(loc->name(), 4096);
  }
}

WriteBack::~WriteBack() = default;

void WriteBack::tick() {
  for (EqFct* loc : locations_) {
    // An existing baseline marks a location as done, so its deferred values are requested at most
    // once.
    if (baseline_.count(loc->name())) continue;
    auto* cam = dynamic_cast<bcam_base*>(loc);
    // Locations that are not cameras have nothing to wait for and are handled at the first tick.
    if (cam && !cam->camera_up.load()) continue;
    follow_up(*loc);
  }
}

void WriteBack::follow_up(EqFct& loc) {
  for (const Deferred& d : deferred_) {
    if (d.location != loc.name()) continue;
    const std::string where = file_.path + ":" + std::to_string(d.line) + ": " + d.name + " = " + d.value;
    loc.with_property(d.name, [&](D_fct& p) {
      std::string bounds;
      // A client that asked for another value meanwhile is not overruled.
      if (!pending(&p).empty() || !varox::config::same_value(in_force(&p), d.limited)) {
        say(loc.name(), where + ": not requested again, a client set " + d.name + " meanwhile", varox::LogLevel::info);
      } else if (!varox::config::text_within_bounds(&p, d.value, &bounds)) {
        const std::string used = in_force(&p);
        say(loc.name(), where + " is outside the camera's bounds " + bounds + "; the camera uses " + used +
                            " (the file keeps " + d.value + ")",
            varox::LogLevel::warning);
        limited_[loc.name()][d.name] = used;
      } else if (request_value(&p, d.value)) {
        say(loc.name(), where + " is within the camera's bounds " + bounds + ": requested", varox::LogLevel::info);
      }
    });
  }
  baseline_[loc.name()] = file_values(loc);
  // Writes the subscription still holds (a flood of other events may have
  // pushed the oldest out: those compare with the baseline, as later ones do).
  if (auto s = early_writes_.find(loc.name()); s != early_writes_.end()) {
    for (const varox::ChangeEvent& e : s->second->take(0).events)
      if (e.kind == varox::ChangeKind::write) written_early_[loc.name()].insert(e.property);
    early_writes_.erase(s);
  }
}

std::string WriteBack::text() const {
  // The file as it is now (its owner may have edited comments meanwhile), else as loaded.
  bool ok = false;
  std::string current = read_text(file_.path, &ok);
  const std::string& base = ok && !current.empty() ? current : loaded_text_;
  varox::config::SectionValues values, additions;
  for (EqFct* loc : locations_) {
    auto& v = values[loc->name()] = file_values(*loc);
    // A value the camera limited stays as its owner wrote it while nobody changed it.
    if (auto l = limited_.find(loc->name()); l != limited_.end())
      for (const auto& [name, used] : l->second)
        if (v.count(name) && varox::config::same_value(v[name], used)) v.erase(name);
    auto b = baseline_.find(loc->name());
    if (b == baseline_.end()) {
      // Stopped before the camera was up: a value the bound before bring-up
      // limited is still the owner's while nobody changed it.
      for (const Deferred& d : deferred_)
        if (d.location == loc->name() && v.count(d.name) && varox::config::same_value(v[d.name], d.limited))
          v.erase(d.name);
      continue;
    }
    const auto early = written_early_.find(loc->name());
    for (const auto& [name, text] : v) {
      const bool written_before = early != written_early_.end() && early->second.count(name);
      const auto& reference = written_before ? configured_.at(loc->name()) : b->second;
      auto was = reference.find(name);
      if (was == reference.end() || !varox::config::same_value(was->second, text)) additions[loc->name()][name] = text;
    }
  }
  return varox::config::update_values(base, values, additions);
}

}  // namespace camserver
