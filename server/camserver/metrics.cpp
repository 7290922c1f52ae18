/*
 * Renders the server's state as one text in the Prometheus exposition format and keeps the running
 * totals behind its counters. Tables map properties to metric families; metrics_text walks the
 * locations, reads the properties through the Service, adds rows to the families and joins them at
 * the end. CounterTotals subscribes to properties and adds up their changes, so a total keeps
 * rising when a property starts over; follow has to run before there are totals to read.
 * HttpCounts wraps replies to count them once their status is known. Both keep their data in a
 * mutex-guarded State shared with their callbacks.
 */
#include "metrics.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "../../host/camera/frame_stats.h"  // the statistics values' order
#include "service.h"
#include "varox/camera_server.h"
#include "varox/compression.h"
#include "varox/properties.h"
#include "varox/property_info.h"

namespace camserver {

namespace {

using nlohmann::json;

// Per-location metrics read from one property each. Counters count from
// the server's start (CounterTotals); a summary is the number and the sum of
// a histogram property's samples since the start.
enum class From { number, flag, histogram_last, counter, summary };
// Two rows may read one property in different ways, as settings_cycle_ms does. The value read is
// multiplied by `scale`: 250 ms with 1e-3 is written as 0.25 seconds.
struct PropertyMetric {
  const char* name;
  const char* type;
  const char* property;  // a name of the camera base, or a declared key (lower case)
  From from;
  double scale;  // property unit -> metric unit
  const char* help;
};
// A row's index is also the index of its family in metrics_text, which builds the families in this
// order. The property's spelling here is also the key under which its total is looked up.
constexpr PropertyMetric kPropertyMetrics[] = {
    {"camserver_frames_total", "counter", "FRAME.COUNTER", From::counter, 1,
     "Images the camera delivered since the server started."},
    {"camserver_image_rate_hertz", "gauge", "IMAGE.RATE", From::number, 1, "Image rate."},
    {"camserver_skipped_events_total", "counter", "SKIPPED.EVENTS", From::counter, 1,
     "Skipped events and readout time-outs."},
    {"camserver_sensor_temperature_celsius", "gauge", "temperature_c", From::number, 1,
     "Sensor temperature read back."},
    {"camserver_temperature_set_point_celsius", "gauge", "set_point_c", From::number, 1,
     "Sensor temperature set point."},
    {"camserver_cooler_on", "gauge", "cooler_on", From::flag, 1, "Cooler switched on (1) or off (0)."},
    {"camserver_settings_cycle_seconds", "summary", "settings_cycle_ms", From::summary, 1e-3,
     "Durations of the settings cycles since the server started."},
    {"camserver_settings_cycle_last_seconds", "gauge", "settings_cycle_ms", From::histogram_last, 1e-3,
     "Duration of the last settings cycle."},
    {"camserver_frames_written_total", "counter", "FRAMES.WRITTEN", From::counter, 1, "Frames written to files."},
    {"camserver_frames_dropped_total", "counter", "FRAMES.DROPPED", From::counter, 1,
     "Frames not written because the file writer was behind."},
    {"camserver_file_errors_total", "counter", "FILE.ERRORS", From::counter, 1,
     "Frames not written because writing failed."},
    {"camserver_writer_queue_frames", "gauge", "WRITER.QUEUE", From::number, 1, "Frames waiting for the file writer."},
    {"camserver_frames_lost_total", "counter", "FRAMES.LOST", From::counter, 1,
     "Frames the camera acquired but nobody read."},
    {"camserver_stream_frames_sent_total", "counter", "STREAM.SENT", From::counter, 1, "Frames the frame stream sent."},
    {"camserver_stream_frames_lost_total", "counter", "STREAM.LOST", From::counter, 1,
     "Frames the frame stream did not send (high-water mark reached or queue full)."},
    {"camserver_stats_frames_total", "counter", "STATS.FRAMES", From::counter, 1,
     "Frames whose statistics were computed."},
    {"camserver_stats_skipped_total", "counter", "STATS.SKIPPED", From::counter, 1,
     "Frames without statistics because the statistics were behind."},
    {"camserver_correction_skipped_total", "counter", "CORR.SKIPPED", From::counter, 1,
     "Frames the correction thread was too far behind to correct (lost to the consumers of corrected frames)."},
};

// Latest statistics of the whole frame and of each region (STATS.FRAME,
// STATS.R1 ...), one gauge family per value, labelled by region.
struct StatsMetric {
  const char* name;
  int field;
  const char* help;
};
constexpr StatsMetric kStatsMetrics[] = {
    {"camserver_stats_integral", varox::detail::f_sum, "Sum of the pixel values of a region in the latest frame."},
    {"camserver_stats_mean", varox::detail::f_mean, "Mean pixel value of a region in the latest frame."},
    {"camserver_stats_max", varox::detail::f_max, "Largest pixel value of a region in the latest frame."},
    {"camserver_stats_centroid_x", varox::detail::f_centroid_x, "Centroid of a region, x (sensor pixels)."},
    {"camserver_stats_centroid_y", varox::detail::f_centroid_y, "Centroid of a region, y (sensor pixels)."},
    {"camserver_stats_sigma_x", varox::detail::f_sigma_x, "Width (second moment) of a region, x (sensor pixels)."},
    {"camserver_stats_sigma_y", varox::detail::f_sigma_y, "Width (second moment) of a region, y (sensor pixels)."},
    {"camserver_stats_saturated_pixels", varox::detail::f_saturated, "Saturated pixels of a region."},
    {"camserver_stats_alarm", varox::detail::f_alarm,
     "Alarm state of a region's sum: 0 within its limits, 1 below, 2 above."},
};

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// 0.25 never gets a decimal comma. NaN and infinities come first because the format has its own
// spelling for them.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : "NaN";
}

// A label value: backslash, double quote and newline escaped.
std::string label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// The value of a property as a number, or nullopt when there is none.
std::optional<double> value_of(const json& value, From from) {
  // The last sample is the array's final element, so [120, 95] gives 95; an empty array gives no
  // value instead of a false 0.
  if (from == From::histogram_last) {
    if (!value.is_array() || value.empty()) return std::nullopt;
    return value.back().get<double>();
  }
  // JSON booleans do not pass the is_number test below, so they are converted before it.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  return from == From::flag ? (v != 0 ? 1.0 : 0.0) : v;
}

// One metric family: HELP and TYPE, then its samples.
class Family {
 public:
  Family(const char* name, const char* type, const char* help) : name_(name) {
    head_ = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void add(const std::string& labels, double v, const char* suffix = "") {
    rows_ += name_ + suffix + (labels.empty() ? "" : "{" + labels + "}") + " " + number(v) + "\n";
  }
  void append_to(std::string& out) const {
    // A family without rows writes nothing, so its HELP and TYPE lines never stand alone.
    if (!rows_.empty()) out += head_ + rows_;
  }

 private:
  std::string name_, head_, rows_;
};

// `property` names a property of the camera base, or is the key a camera
// value is declared with (lower case).
std::optional<json> property_value(const Service& service, const std::string& loc, const char* property) {
  const std::string keyed = service.property_with_key(loc, property);
  Answer a = service.property(loc, keyed.empty() ? std::string(property) : keyed);
  if (!a.ok() || !a.value.is_object() || !a.value.contains("value")) return std::nullopt;
  return a.value["value"];
}

// One location's sample of a property metric: a counter from its total
// since the start (the value itself when nothing follows it), a summary as
// its count and sum.
void add_property_metric(const Service& service, const MetricSources& src, const std::string& loc,
                         const std::string& loc_label, const PropertyMetric& m, Family& family) {
  // A summary comes from the totals alone; without them, or before the first value, it has no
  // rows. Only the sum is scaled: 3 cycles of 500 ms give _sum 1.5 and _count 3.
  if (m.from == From::summary) {
    auto s = src.totals ? src.totals->summary(loc, m.property) : std::nullopt;
    if (!s) return;
    family.add(loc_label, s->sum * m.scale, "_sum");
    family.add(loc_label, s->count, "_count");
    return;
  }
  auto v = property_value(service, loc, m.property);
  auto n = v ? value_of(*v, m.from) : std::nullopt;
  // A counter never reads below 0: a negative count is an unknown one
  // (FRAMES.LOST without a camera library that counts frames).
  if (!n || (m.from == From::counter && *n < 0)) return;
  // The current value only decides whether the counter is known; the total then replaces it. For a
  // property that is not followed, total gives nullopt and the row is left out.
  if (m.from == From::counter && src.totals) n = src.totals->total(loc, m.property);
  if (n) family.add(loc_label, *n * m.scale);
}

// One location's statistics gauges: a row per region that has values.
void add_stats_metrics(const Service& service, const std::string& loc, const std::string& loc_label,
                       std::vector<Family>& families) {
  auto regions_text = property_value(service, loc, "STATS.REGIONS");
  std::vector<varox::detail::StatsRegion> regions;
  if (regions_text && regions_text->is_string())
    varox::detail::parse_stats_regions(regions_text->get<std::string>(), &regions, nullptr);
  // Runs once more than there are regions: k = 0 is the whole frame, and from k = 1 the name is
  // regions[k - 1]. Two regions read STATS.FRAME, STATS.R1 and STATS.R2; an absent region list
  // leaves the frame alone.
  for (std::size_t k = 0; k <= regions.size(); ++k) {
    const std::string prop = k == 0 ? "STATS.FRAME" : "STATS.R" + std::to_string(k);
    auto v = property_value(service, loc, prop.c_str());
    if (!v || !v->is_array() || v->size() != static_cast<std::size_t>(varox::detail::stats_field_count)) continue;
    const std::string labels = loc_label + ",region=\"" + label(k == 0 ? "frame" : regions[k - 1].name) + "\"";
    // A field that is not a number, such as a null, gets no row, while the region's other fields
    // still do.
    for (std::size_t i = 0; i < std::size(kStatsMetrics); ++i)
      if (const json& x = (*v)[kStatsMetrics[i].field]; x.is_number()) families[i].add(labels, x.get<double>());
  }
}

}  // namespace

// ---- totals since the start ----

struct CounterTotals::State {
  // A counter uses `last` and `total`; a summary keeps its sample count in `total` and its sum in
  // `sum`. `seen` tells a real 0 from an entry without a value.
  struct Count {
    bool seen = false;
    double last = 0, total = 0;
    double sum = 0;  // summaries
  };
  mutable std::mutex mx;
  std::map<std::pair<std::string, std::string>, Count> counts;

  void counter(const std::pair<std::string, std::string>& key, double v) {
    if (v < 0) return;  // an unknown count adds nothing
    std::lock_guard<std::mutex> lk(mx);
    Count& c = counts[key];
    // Readings of 10, 15 and 3 add 10, 5 and 3, a total of 18. The same reading twice adds 0. A
    // negative one has returned above without touching `last`, so 5, -1, 7 gives 7.
    c.total += !c.seen ? v : v >= c.last ? v - c.last : v;  // a smaller value begins a new count
    c.seen = true;
    c.last = v;
  }
  void spectrum(const std::pair<std::string, std::string>& key, const D_spectrum::Totals& t) {
    std::lock_guard<std::mutex> lk(mx);
    Count& c = counts[key];
    // Callbacks of two threads may come in either order: the larger count is newer.
    if (c.seen && static_cast<double>(t.count) < c.total) return;
    c.seen = true;
    // The property's own totals are already cumulative, so they replace the stored ones instead of
    // being added.
    c.total = static_cast<double>(t.count);
    c.sum = t.sum;
  }
};

// Each callback holds a pointer to the state too, so the state lives until the last callback is
// gone, even after this object.
CounterTotals::CounterTotals() : state_(std::make_shared<State>()) {}

CounterTotals::~CounterTotals() { stop(); }

// Subscribes to the named properties of the server's locations and starts their totals. The server
// is kept as a plain pointer, not owned, and must outlive the call to stop, which the destructor
// also makes. Locations that cannot be acquired are passed over.
void CounterTotals::follow(varox::Server& server, const std::vector<std::string>& properties) {
  server_ = &server;
  for (EqFct* l : server.locations()) {
    varox::LocationRef ref = server.acquire(l->name());
    if (!ref) continue;
    for (const std::string& name : properties) {
      // The key keeps the name as the caller gave it, not the resolved one, so that total and
      // summary find it under the spelling of the metrics table.
      const auto key = std::make_pair(ref->name(), name);
      const std::string keyed = varox::name_with_key(*ref.get(), name);  // a declared key, or a name
      const std::string property = keyed.empty() ? name : keyed;
      ref->with_property(property, [&](D_fct& p) {
        std::shared_ptr<State> st = state_;
        // Holds the state and the key by value, not `this`. A property of another type matches
        // neither cast and leaves no entry, so its total stays nullopt.
        auto observe = [st, key](D_fct& q) {
          if (auto* spectrum = dynamic_cast<D_spectrum*>(&q)) return st->spectrum(key, spectrum->totals());
          if (auto* counter = dynamic_cast<varox::D_value<int>*>(&q)) st->counter(key, counter->value());
        };
        // Subscribing before the first reading leaves no gap in which a change is missed; if both
        // report the same value, the second adds nothing.
        const int id = p.subscribe(observe);
        observe(p);  // the value now is where the total starts
        followed_.push_back(Followed{key.first, property, id});
      });
    }
  }
}

// Ends the subscriptions. A second call returns at once because server_ is cleared, and the totals
// gathered so far stay readable.
void CounterTotals::stop() {
  if (!server_) return;
  for (const Followed& f : followed_) {
    varox::LocationRef ref = server_->acquire(f.location);
    if (ref) ref->with_property(f.property, [&](D_fct& p) { p.unsubscribe(f.id); });
  }
  followed_.clear();
  server_ = nullptr;
}

std::optional<double> CounterTotals::total(const std::string& location, const std::string& property) const {
  std::lock_guard<std::mutex> lk(state_->mx);
  auto it = state_->counts.find({location, property});
  if (it == state_->counts.end() || !it->second.seen) return std::nullopt;
  return it->second.total;
}

// Count and sum are read under one lock, so they belong to the same update.
std::optional<CounterTotals::Summary> CounterTotals::summary(const std::string& location,
                                                             const std::string& property) const {
  std::lock_guard<std::mutex> lk(state_->mx);
  auto it = state_->counts.find({location, property});
  if (it == state_->counts.end() || !it->second.seen) return std::nullopt;
  return Summary{it->second.total, it->second.sum};
}

// The names to pass to follow. Rows read as histogram_last are left out, so settings_cycle_ms is
// listed once, for its summary, and not subscribed twice.
std::vector<std::string> counter_properties() {
  std::vector<std::string> names;
  for (const PropertyMetric& m : kPropertyMetrics)
    if (m.from == From::counter || m.from == From::summary) names.push_back(m.property);
  return names;
}

HttpCounts::HttpCounts() : state_(std::make_shared<State>()) {}

void HttpCounts::State::add(const std::string& route, int status) {
  std::lock_guard<std::mutex> lk(mx);
  ++counts[{route, status}];
}

// Counts a reply under its route once its final status is known. A plain reply is counted now; a
// deferred or offloaded one gets its function wrapped, and the wrapper counts the reply that comes
// out, not the status of the outer one.
camhttp::Reply HttpCounts::count(const std::string& route, camhttp::Reply reply) {
  std::shared_ptr<State> st = state_;
  if (reply.defer) {
    // The original function moves into the capture before the member is overwritten, so the
    // wrapper calls it and not itself.
    reply.defer = [st, route, defer = std::move(reply.defer)](camhttp::Completion done) {
      defer([st, route, done = std::move(done)](camhttp::Reply r) {
        st->add(route, r.status);
        done(std::move(r));
      });
    };
  } else if (reply.offload) {
    reply.offload = [st, route, work = std::move(reply.offload)]() {
      camhttp::Reply r = work();
      // If the work throws, this line is not reached and nothing is counted.
      st->add(route, r.status);
      return r;
    };
  } else {
    st->add(route, reply.status);
  }
  return reply;
}

// Returns a copy, so the lock is not held while the text is built.
std::map<std::pair<std::string, int>, std::uint64_t> HttpCounts::snapshot() const {
  std::lock_guard<std::mutex> lk(state_->mx);
  return state_->counts;
}

// Families are created first, filled location by location and written one after another, because
// the format wants the lines of a family together. Without `missing_triggers` or `http` in the
// sources, their families stay empty and are not written.
std::string metrics_text(const Service& service, const MetricSources& src) {
  Family online("camserver_online", "gauge", "Location online (1) or not (0).");
  Family acquiring("camserver_acquiring", "gauge", "Acquisition switched on (START = 1) while online.");
  Family missing("camserver_missing_trigger_episodes_total", "counter",
                 "Episodes of update periods without an image (no trigger on the input).");
  Family cooler_status("camserver_cooler_status_info", "gauge", "Cooler status text of the camera (value 1).");
  std::vector<Family> per_property;
  for (const PropertyMetric& m : kPropertyMetrics) per_property.emplace_back(m.name, m.type, m.help);
  std::vector<Family> stats;
  for (const StatsMetric& m : kStatsMetrics) stats.emplace_back(m.name, "gauge", m.help);

  Answer locs = service.locations();
  // If the locations cannot be listed, an empty array stands in, and the metrics without a
  // location are still written.
  for (const json& l : locs.ok() ? locs.value : json::array()) {
    const std::string name = l.value("name", "");
    const std::string loc_label = "location=\"" + label(name) + "\"";
    const bool is_online = l.value("online", false);
    online.add(loc_label, is_online ? 1 : 0);
    auto start = property_value(service, name, "START");
    if (!start) continue;  // not a camera location
    // START may read 1 while the location is offline; this still gives 0.
    acquiring.add(loc_label, is_online && value_of(*start, From::flag).value_or(0) != 0 ? 1 : 0);
    if (src.missing_triggers) missing.add(loc_label, static_cast<double>(src.missing_triggers->count(name)));
    for (std::size_t i = 0; i < std::size(kPropertyMetrics); ++i)
      add_property_metric(service, src, name, loc_label, kPropertyMetrics[i], per_property[i]);
    add_stats_metrics(service, name, loc_label, stats);
    // A text cannot be a sample value, so it becomes a label on a row with the constant value 1.
    // An empty text gives no row.
    if (auto sts = property_value(service, name, "temperature_status");
        sts && sts->is_string() && !sts->get<std::string>().empty())
      cooler_status.add(loc_label + ",status=\"" + label(sts->get<std::string>()) + "\"", 1);
  }

  Family requests("camserver_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  if (src.http)
    for (const auto& [key, n] : src.http->snapshot())
      requests.add("route=\"" + label(key.first) + "\",status=\"" + std::to_string(key.second) + "\"",
                   static_cast<double>(n));
  Family clients("camserver_event_clients", "gauge", "Open event-stream clients.");
  // Without labels the row has no braces, and it is written even when the number is 0.
  clients.add("", static_cast<double>(src.event_clients));
  const varox::CompressionCounters compressed = varox::compression_counters();
  Family compression_in("camserver_compression_in_bytes_total", "counter",
                        "Raw pixel bytes compressed for compressed image files (hdf5-blosc).");
  compression_in.add("", static_cast<double>(compressed.bytes_in));
  Family compression_out("camserver_compression_out_bytes_total", "counter", "Bytes those pixels were compressed to.");
  compression_out.add("", static_cast<double>(compressed.bytes_out));

  std::string out;
  for (const Family* f : {&online, &acquiring, &missing})
    f->append_to(out);
  for (const Family& f : per_property) f.append_to(out);
  for (const Family& f : stats) f.append_to(out);
  cooler_status.append_to(out);
  requests.append_to(out);
  clients.append_to(out);
  compression_in.append_to(out);
  compression_out.append_to(out);
  return out;
}

}  // namespace camserver
