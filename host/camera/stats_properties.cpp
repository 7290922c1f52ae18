// The location's statistics properties: the read-only number lists of the
// latest values, the checks of the region and limit lists, and what the
// properties are (declarations).
#include <ostream>
#include <sstream>

#include "../framework/change_notes.h"
#include "services.h"
#include "stats_stage.h"
#include "varox/bcam_base.h"
#include "varox/eq_data.h"

// Stores the list under mx_ and releases it before publishing: get_publication_data takes mx_
// again through values(), and one thread cannot lock a std::mutex twice. The stamp is set between
// the two, so the publication follows the new values' stamp.
void D_numbers_const::set_values(const std::vector<double>& v) {
  {
    std::lock_guard<std::mutex> lk(mx_);
    v_ = v;
  }
  set_stamp(varox::launder_timestamp({}), 0);
  try {
    publish();
  } catch (...) {
    // A failing publication is dropped; the values are stored.
  }
  varox::detail::note_in_force(*this);
}

std::vector<double> D_numbers_const::values() const {
  std::lock_guard<std::mutex> lk(mx_);
  return v_;
}

void D_numbers_const::get_publication_data(EqData& d) { d.set_floats(DATA_A_DOUBLE, values()); }

void D_numbers_const::get(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) get_publication_data(*out);
}

// Leaves the stored values alone and answers with an error where there is an output to carry it.
void D_numbers_const::set(EqAdr*, EqData*, EqData* out, EqFct*) {
  if (out) out->error(not_writable, name() + ": read-only values");
}

int D_numbers_const::data_type() const { return DATA_A_DOUBLE; }

// Formats into a stream of its own, so the caller's precision stays as it was and tellp() starts
// at 0: {1.5, 2} gives "1.5 2", an empty list nothing. 17 significant digits let a double be read
// back exactly.
void D_numbers_const::write(std::ostream& s) {
  std::ostringstream o;
  o.precision(17);
  for (double d : values()) o << (o.tellp() > 0 ? " " : "") << d;
  s << o.str();
}

bool D_numbers_const::read_config(const std::string&, std::string* error) {
  if (error) *error = "read-only values are set by the server and cannot be configured";
  return false;
}

// The null output makes the parser check only; the statistics stage runs the same parser when it
// takes the text over.
bool bcam_base::check_stats_regions(std::string_view text, std::string* error) {
  return varox::detail::parse_stats_regions(text, nullptr, error);
}

bool bcam_base::check_stats_limits(std::string_view text, std::string* error) {
  return varox::detail::parse_stats_limits(text, nullptr, error);
}

std::uint64_t bcam_base::stats_frames_computed() const { return services_->stats.computed(); }

// Both waits share one time-out: what the first leaves over is the second's limit, and a negative
// rest ends the wait with false.
bool bcam_base::wait_stats_idle(std::int64_t timeout_ms) const {
  const std::int64_t rest = wait_handoffs_settled(timeout_ms);
  return rest >= 0 && services_->stats.wait_idle(rest);
}

std::vector<varox::StatsUpdate> bcam_base::stats_history(std::uint64_t after_seq) const {
  return services_->stats.history(after_seq);
}

std::uint64_t bcam_base::stats_last_update() const { return services_->stats.last_update(); }

namespace varox::detail {

namespace {

constexpr PropertyInfo setting(const char* unit = "") { return {unit, "statistics", true}; }
constexpr PropertyInfo reading(const char* unit = "") { return {unit, "statistics", false}; }

constexpr PropertyDeclaration kStatsProperties[] = {
    {"STATS.ON", setting()},     {"STATS.REGIONS", setting()}, {"STATS.RATE", setting("Hz")},
    {"STATS.LIMITS", setting()}, {"STATS.FRAMES", reading()},  {"STATS.SKIPPED", reading()},
    {"STATS.ALARM", reading()},  {"STATS.FRAME", reading()},   {"STATS.R1", reading()},
    {"STATS.R2", reading()},     {"STATS.R3", reading()},      {"STATS.R4", reading()},
    {"STATS.R5", reading()},     {"STATS.R6", reading()},      {"STATS.R7", reading()},
    {"STATS.R8", reading()},
};

}  // namespace

std::span<const PropertyDeclaration> stats_property_declarations() { return kStatsProperties; }

// The rate gets its default after the declarations; the other settings get no value here.
void declare_stats_properties(bcam_base& cam) {
  declare_properties(cam, kStatsProperties);
  cam.stats_rate_.set_value(static_cast<float>(stats_default_rate_hz));
}

}  // namespace varox::detail
