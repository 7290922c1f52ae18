#include "metrics.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "service.h"

namespace camserver {

namespace {

using nlohmann::json;

// Per-location metrics read from one property each.
enum class From { number, flag, histogram_last, histogram_mean };
struct PropertyMetric {
  const char* name;
  const char* type;
  const char* property;
  From from;
  double scale;  // property unit -> metric unit
  const char* help;
};
constexpr PropertyMetric kPropertyMetrics[] = {
    {"camserver_frames_total", "counter", "FRAME.COUNTER", From::number, 1, "Images the camera delivered."},
    {"camserver_image_rate_hertz", "gauge", "IMAGE.RATE", From::number, 1, "Image rate."},
    {"camserver_skipped_events_total", "counter", "SKIPPED.EVENTS", From::number, 1,
     "Skipped events and readout time-outs."},
    {"camserver_sensor_temperature_celsius", "gauge", "TEMP.RB", From::number, 1, "Sensor temperature read back."},
    {"camserver_temperature_set_point_celsius", "gauge", "TEMP.SET", From::number, 1, "Sensor temperature set point."},
    {"camserver_cooler_on", "gauge", "COOLER.ON", From::flag, 1, "Cooler switched on (1) or off (0)."},
    {"camserver_settings_cycle_seconds", "gauge", "UPDSETS", From::histogram_last, 1e-3,
     "Duration of the last settings cycle."},
    {"camserver_settings_cycle_mean_seconds", "gauge", "UPDSETS", From::histogram_mean, 1e-3,
     "Mean duration of the recorded settings cycles."},
    {"camserver_frames_written_total", "counter", "FRAMES.WRITTEN", From::number, 1, "Frames written to files."},
    {"camserver_frames_dropped_total", "counter", "FRAMES.DROPPED", From::number, 1,
     "Frames not written because the file writer was behind."},
    {"camserver_file_errors_total", "counter", "FILE.ERRORS", From::number, 1,
     "Frames not written because writing failed."},
    {"camserver_writer_queue_frames", "gauge", "WRITER.QUEUE", From::number, 1, "Frames waiting for the file writer."},
    {"camserver_frames_lost_total", "counter", "FRAMES.LOST", From::number, 1,
     "Frames the camera acquired but nobody read, this acquisition run."},
    {"camserver_stream_frames_sent_total", "counter", "STREAM.SENT", From::number, 1, "Frames the frame stream sent."},
    {"camserver_stream_frames_lost_total", "counter", "STREAM.LOST", From::number, 1,
     "Frames the frame stream did not send (high-water mark reached or queue full)."},
};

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
  if (from == From::histogram_last || from == From::histogram_mean) {
    if (!value.is_array() || value.empty()) return std::nullopt;
    if (from == From::histogram_last) return value.back().get<double>();
    double sum = 0;
    for (const auto& s : value) sum += s.get<double>();
    return sum / static_cast<double>(value.size());
  }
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
  void add(const std::string& labels, double v) {
    rows_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + number(v) + "\n";
  }
  void append_to(std::string& out) const {
    if (!rows_.empty()) out += head_ + rows_;
  }

 private:
  std::string name_, head_, rows_;
};

std::optional<json> property_value(const Service& service, const std::string& loc, const char* property) {
  Answer a = service.property(loc, property);
  if (!a.ok() || !a.value.is_object() || !a.value.contains("value")) return std::nullopt;
  return a.value["value"];
}

}  // namespace

HttpCounts::HttpCounts() : state_(std::make_shared<State>()) {}

void HttpCounts::State::add(const std::string& route, int status) {
  std::lock_guard<std::mutex> lk(mx);
  ++counts[{route, status}];
}

camhttp::Reply HttpCounts::count(const std::string& route, camhttp::Reply reply) {
  std::shared_ptr<State> st = state_;
  if (reply.defer) {
    reply.defer = [st, route, defer = std::move(reply.defer)](camhttp::Completion done) {
      defer([st, route, done = std::move(done)](camhttp::Reply r) {
        st->add(route, r.status);
        done(std::move(r));
      });
    };
  } else if (reply.offload) {
    reply.offload = [st, route, work = std::move(reply.offload)]() {
      camhttp::Reply r = work();
      st->add(route, r.status);
      return r;
    };
  } else {
    st->add(route, reply.status);
  }
  return reply;
}

std::map<std::pair<std::string, int>, std::uint64_t> HttpCounts::snapshot() const {
  std::lock_guard<std::mutex> lk(state_->mx);
  return state_->counts;
}

std::string metrics_text(const Service& service, const MetricSources& src) {
  Family online("camserver_online", "gauge", "Location online (1) or not (0).");
  Family acquiring("camserver_acquiring", "gauge", "Acquisition switched on (START = 1) while online.");
  Family missing("camserver_missing_trigger_episodes_total", "counter",
                 "Episodes of update periods without an image (no trigger on the input).");
  Family cooler_status("camserver_cooler_status", "gauge", "Cooler status text of the camera (value 1).");
  std::vector<Family> per_property;
  for (const PropertyMetric& m : kPropertyMetrics) per_property.emplace_back(m.name, m.type, m.help);

  Answer locs = service.locations();
  for (const json& l : locs.ok() ? locs.value : json::array()) {
    const std::string name = l.value("name", "");
    const std::string loc_label = "location=\"" + label(name) + "\"";
    const bool is_online = l.value("online", false);
    online.add(loc_label, is_online ? 1 : 0);
    auto start = property_value(service, name, "START");
    if (!start) continue;  // not a camera location
    acquiring.add(loc_label, is_online && value_of(*start, From::flag).value_or(0) != 0 ? 1 : 0);
    if (src.missing_triggers) missing.add(loc_label, static_cast<double>(src.missing_triggers->count(name)));
    for (std::size_t i = 0; i < std::size(kPropertyMetrics); ++i) {
      const PropertyMetric& m = kPropertyMetrics[i];
      auto v = property_value(service, name, m.property);
      auto n = v ? value_of(*v, m.from) : std::nullopt;
      // A counter never reads below 0: a negative count is an unknown one
      // (FRAMES.LOST without a camera library that counts frames).
      if (n && std::string_view(m.type) == "counter" && *n < 0) n = std::nullopt;
      if (n) per_property[i].add(loc_label, *n * m.scale);
    }
    if (auto sts = property_value(service, name, "TEMP.STS"); sts && sts->is_string() && !sts->get<std::string>().empty())
      cooler_status.add(loc_label + ",status=\"" + label(sts->get<std::string>()) + "\"", 1);
  }

  Family requests("camserver_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  if (src.http)
    for (const auto& [key, n] : src.http->snapshot())
      requests.add("route=\"" + label(key.first) + "\",status=\"" + std::to_string(key.second) + "\"",
                   static_cast<double>(n));
  Family clients("camserver_event_clients", "gauge", "Open event-stream clients.");
  clients.add("", static_cast<double>(src.event_clients));

  std::string out;
  for (const Family* f : {&online, &acquiring, &missing})
    f->append_to(out);
  for (const Family& f : per_property) f.append_to(out);
  cooler_status.append_to(out);
  requests.append_to(out);
  clients.append_to(out);
  return out;
}

}  // namespace camserver
