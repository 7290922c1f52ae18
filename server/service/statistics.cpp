// The statistics a camera location published lately, as columns for plots.
#include <algorithm>
#include <cmath>
#include <set>

#include "service.h"
#include "varox/camera_server.h"
#include "varox/clock.h"

using nlohmann::json;

namespace camserver {

namespace {

// The fields asked for, in the order of the values; empty: all of them.
bool field_indices(const std::vector<std::string>& fields, std::vector<std::size_t>* out, std::string* error) {
  out->clear();
  for (const std::string& f : fields) {
    auto it = std::find(varox::stats_field_names.begin(), varox::stats_field_names.end(), f);
    if (it == varox::stats_field_names.end()) {
      *error = "no statistics field " + f + " (fields:";
      for (const char* n : varox::stats_field_names) *error += std::string(" ") + n;
      *error += ")";
      return false;
    }
    out->push_back(static_cast<std::size_t>(it - varox::stats_field_names.begin()));
  }
  // Still empty only when no field was asked for, since an unknown name has already returned
  // false.
  if (out->empty())
    for (std::size_t i = 0; i < varox::stats_values_per_region; ++i) out->push_back(i);
  // Columns follow the order of the values, not of the request, and a field named twice counts
  // once: indices 2, 0, 2 become 0, 2.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return true;
}

// JSON has no number for NaN or infinity, so these become null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// {"names": [...], "regions": {name: {field: [...]}}}: one entry per update
// in every column; null where the region was not there or has no value.
void add_columns(const std::vector<varox::StatsUpdate>& updates, const std::vector<std::size_t>& fields, json* body) {
  // Regions can differ between updates, so the names are gathered over all of them, in order of
  // first appearance. The "regions" object sorts its keys, so only this list keeps that order.
  std::vector<std::string> names;
  for (const varox::StatsUpdate& u : updates)
    for (const std::string& n : *u.names)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  json regions = json::object();
  for (const std::string& n : names) {
    json columns = json::object();
    for (std::size_t f : fields) {
      json col = json::array();
      for (const varox::StatsUpdate& u : updates) {
        // The slot is looked up per update, because the same region may stand at another place in
        // the next one.
        auto at = std::find(u.names->begin(), u.names->end(), n);
        const std::size_t slot = static_cast<std::size_t>(at - u.names->begin());
        // Values lie region after region: with N values per region, field 1 of the region in slot
        // 2 is at 2 * N + 1.
        const std::size_t i = slot * varox::stats_values_per_region + f;
        // Both tests come before the access: an absent name gives a slot past the last region, and
        // a short value list may end before i. A null is still pushed, so that entry k of every
        // column belongs to update k of "seq" and "time".
        col.push_back(at == u.names->end() || i >= u.values.size() ? json(nullptr) : number_or_null(u.values[i]));
      }
      columns[varox::stats_field_names[f]] = std::move(col);
    }
    regions[n] = std::move(columns);
  }
  (*body)["names"] = names;
  (*body)["regions"] = std::move(regions);
}

}  // namespace

Answer Service::statistics(const std::string& location, std::uint64_t after,
                           const std::vector<std::string>& fields) const {
  varox::LocationRef ref = srv_.acquire(location);
  bcam_base* cam = ref ? ref.camera() : nullptr;
  if (!cam)
    return Answer::fail(Status::not_found, ref ? ref->name() + " is not a camera location" : "no location " + location);
  std::vector<std::size_t> which;
  std::string error;
  if (!field_indices(fields, &which, &error)) return Answer::fail(Status::invalid, error);
  // Read once, so that "seq", "time" and the columns all describe the same updates.
  const std::vector<varox::StatsUpdate> updates = cam->stats_history(after);
  json seq = json::array(), time = json::array();
  for (const varox::StatsUpdate& u : updates) {
    seq.push_back(u.seq);
    time.push_back(u.time_ms);
  }
  // With no newer updates, "last" comes from the camera itself rather than echoing `after`. "now"
  // is cut from microseconds to milliseconds.
  json body{{"location", ref->name()},
            {"capacity", varox::stats_history_updates},
            {"last", updates.empty() ? cam->stats_last_update() : updates.back().seq},
            {"now", varox::clock::now_us() / 1000},
            {"seq", std::move(seq)},
            {"time", std::move(time)}};
  json field_names = json::array();
  for (std::size_t f : which) field_names.push_back(varox::stats_field_names[f]);
  body["fields"] = std::move(field_names);
  add_columns(updates, which, &body);
  return Answer::with(std::move(body));
}

}  // namespace camserver
