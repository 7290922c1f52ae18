/*
 * Carries out a write that waits for its outcome, the event watch, the trigger and the log. Those
 * that follow events give stream_events two callbacks: one runs when the stream has opened and may
 * make a request, the other handles events and ends the stream by returning false. Making the
 * request only then keeps changes that happen around it from being missed. The price is that
 * events can overlap with the request, so the log skips lines it has printed and the waiting write
 * ignores answers until its own request has come by.
 */
#include <cmath>
#include <cstdio>
#include <map>

#include "commands.h"
#include "varox/clock.h"

namespace camctl {

namespace {

// Whether two property values are the same (numbers as the server stores
// floats, to about seven digits).
bool same_value(const json& a, const json& b) {
  // The margin is relative: 0.1 and 0.10000000149 differ by about 1.5e-9, which is within 1e-7, so
  // they match. Against 0 the margin shrinks with the other number, so only 0 itself matches.
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y || std::fabs(x - y) <= 1e-6 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.is_array() && b.is_array() && a.size() == b.size()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// A missing key or a payload that is not an object gives an empty string, so describe can build
// its line from an incomplete event.
std::string field(const json& d, const char* key) {
  return d.is_object() && d.contains(key) ? show(d[key]) : std::string();
}

// One event as a line of `watch` without properties.
std::string describe(const StreamEvent& e) {
  const json& d = e.data;
  if (e.type == "write")
    return field(d, "name") + " requested " + field(d, "requested") + " by " + field(d, "by");
  if (e.type == "value") return field(d, "name") + " = " + field(d, "value");
  if (e.type == "withdrawn")
    return field(d, "name") + " withdrawn: requested " + field(d, "requested") + ", in force " + field(d, "value") +
           (field(d, "reason").empty() ? "" : ": " + field(d, "reason"));
  if (e.type == "log") return "[" + field(d, "level") + "] " + field(d, "text");
  if (e.type == "image")
    return "image " + field(d, "seq") + " (frame " + field(d, "frame") + ", " + field(d, "width") + "x" +
           field(d, "height") + ")";
  if (e.type == "missed") return "missed " + field(d, "count") + " events (this client read too slowly)";
  if (e.type == "online" || e.type == "offline") return e.type;
  // Types not listed above are still printed with their payload, so a new kind of event shows up
  // without a change here.
  return e.type + " " + (d.is_string() ? d.get<std::string>() : d.dump());
}

std::string log_line(const json& l) {
  return field(l, "time") + " " + field(l, "level") + " " + field(l, "text");
}

}  // namespace

int set_and_wait(Api& api, const std::vector<std::string>& args, const SetOptions& opt) {
  const std::string& loc = args[0];
  const std::string& name = args[1];
  const std::string path = property_path(loc, name);
  json prop = api.get_json(path);
  json value = value_for(prop, std::vector<std::string>(args.begin() + 2, args.end()));

  json reply;
  bool seen_write = false, withdrawn = false, answered = false;
  json outcome;
  std::string reason;
  // Listening first: the camera's answer cannot come before the stream is open.
  bool in_time = api.stream_events(
      loc,
      [&] {
        reply = Api::parse(api.put_json(path, json{{"value", value}}));
        answered = !reply.contains("requested");  // not a camera parameter: in force at once
        if (answered) outcome = reply["value"];
        // Ending the stream from here makes stream_events return true, so a value that took effect
        // at once does not look like a time-out below.
        return !answered;
      },
      [&](const StreamEvent& e) {
        if (!e.data.is_object() || e.data.value("name", std::string()) != name) return true;
        // The event is compared with the request as the server echoed it in its reply. Until that
        // write has been seen, a value or withdrawn event for this property may belong to an
        // earlier request and must not be taken as the answer.
        if (e.type == "write" && e.data.contains("requested") && same_value(e.data["requested"], reply["requested"])) {
          seen_write = true;
        } else if (seen_write && (e.type == "value" || e.type == "withdrawn")) {
          answered = true;
          withdrawn = e.type == "withdrawn";
          outcome = e.data.value("value", json());
          reason = e.data.value("reason", std::string());
          return false;
        }
        return true;
      },
      opt.timeout_s);
  if (!in_time || !answered) {
    std::fprintf(stderr, "camctl: %s: the camera did not answer within %g s (requested %s, in force %s)\n",
                 name.c_str(), opt.timeout_s, show(reply.value("requested", json())).c_str(),
                 show(reply.value("value", json())).c_str());
    return kExitError;
  }
  if (withdrawn) {
    std::fprintf(stderr, "camctl: %s: the camera withdrew %s and keeps %s%s%s\n", name.c_str(),
                 show(reply["requested"]).c_str(), show(outcome).c_str(), reason.empty() ? "" : ": ",
                 reason.c_str());
    return kExitError;
  }
  std::printf("%s = %s (in force)\n", name.c_str(), show(outcome).c_str());
  return kExitOk;
}

int cmd_watch(Api& api, std::vector<std::string> args) {
  double interval = 0;
  long long count = -1;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--interval" || args[i] == "--count") {
      if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
      const std::string& v = args[++i];
      if (args[i - 1] == "--interval") {
        auto d = parse_number(v);
        if (!d || *d < 0) throw UsageError{"--interval needs a number of seconds"};
        interval = *d;
      } else {
        auto n = parse_int(v);
        if (!n || *n <= 0) throw UsageError{"--count needs a positive number"};
        count = *n;
      }
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty()) throw UsageError{"watch takes LOC and the properties to watch (none: every event)"};
  const std::string loc = rest[0];
  const std::vector<std::string> props(rest.begin() + 1, rest.end());
  std::map<std::string, json> values;
  long long printed = 0;
  std::int64_t last_print_us = 0;

  auto print = [&](const std::string& text) {
    std::printf("%s  %s\n", clock_stamp().c_str(), text.c_str());
    // Output to a pipe is normally block-buffered, so without the flush a reading program would
    // get the lines late.
    std::fflush(stdout);
    last_print_us = varox::clock::steady_us();
    // The result tells stream_events whether to go on. With --count 2 the first line gives 1 < 2
    // and continues, the second gives 2 < 2 and stops. A negative count sets no limit.
    return count < 0 || ++printed < count;
  };
  auto values_line = [&] {
    std::string line;
    for (const auto& p : props) line += (line.empty() ? "" : "  ") + p + "=" + show(values[p]);
    return line;
  };
  api.stream_events(
      loc,
      [&] {
        if (props.empty()) return true;
        // After this loop the map holds just the watched names, and the event handler uses it as
        // its filter. The line printed next counts towards --count.
        for (const auto& p : props) values[p] = api.get_json(property_path(loc, p))["value"];
        return print(values_line());
      },
      [&](const StreamEvent& e) {
        if (props.empty()) return print(describe(e));
        if (e.type == "missed") std::fprintf(stderr, "camctl: %s\n", describe(e).c_str());
        if (e.type != "value" || !e.data.is_object()) return true;
        auto it = values.find(e.data.value("name", std::string()));
        if (it == values.end()) return true;
        // The value is stored before the interval test, so a change that comes too soon prints
        // nothing itself but is included in the next line.
        it->second = e.data["value"];
        // With --interval 2 a line needs 2000000 microseconds since the last one. A steady clock
        // keeps adjustments of the time of day out of this measure.
        const auto since_us = varox::clock::steady_us() - last_print_us;
        if (static_cast<double>(since_us) < interval * 1e6) return true;
        return print(values_line());
      });
  return kExitOk;
}

int cmd_trigger(Api& api, const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"trigger takes LOC"};
  // post throws Failure unless the status is 2xx, so the message below appears only for an
  // accepted request.
  api.post(location_path(args[0]) + "/trigger");
  std::printf("%s: trigger fired\n", args[0].c_str());
  return kExitOk;
}

int cmd_log(Api& api, std::vector<std::string> args) {
  bool follow = false;
  std::optional<long long> after;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f" || args[i] == "--follow") {
      follow = true;
    } else if (args[i] == "--after") {
      // A missing number becomes nullopt and so meets the same error as a malformed one.
      after = i + 1 < args.size() ? parse_int(args[++i]) : std::nullopt;
      if (!after || *after < 0) throw UsageError{"--after needs the number of a line"};
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() != 1) throw UsageError{"log takes LOC"};
  const std::string loc = rest[0];
  // Highest sequence number printed so far, shared by the held lines and the followed events. It
  // starts at the --after number, or at 0 without one.
  long long last = after.value_or(0);
  auto print_held = [&] {
    json r = api.get_json(location_path(loc) + "/log" + (after ? "?after=" + std::to_string(*after) : ""));
    if (r.value("missed", 0LL) > 0)
      std::fprintf(stderr, "camctl: %lld earlier lines are no longer kept by the server\n", r.value("missed", 0LL));
    for (const auto& l : r["lines"]) {
      std::printf("%s\n", log_line(l).c_str());
      last = std::max(last, l.value("seq", 0LL));
    }
    std::fflush(stdout);
  };
  if (!follow) {
    print_held();
    return kExitOk;
  }
  api.stream_events(
      loc,
      [&] {
        print_held();
        return true;
      },
      [&](const StreamEvent& e) {
        if (e.type == "missed") std::fprintf(stderr, "camctl: %s\n", describe(e).c_str());
        // A line logged between the opening of the stream and the fetch can arrive both ways. If
        // the fetch ended with 41, event 41 is dropped and 42 is printed.
        if (e.type != "log" || !e.data.is_object() || e.data.value("seq", 0LL) <= last) return true;
        last = e.data.value("seq", 0LL);
        std::printf("%s\n", log_line(e.data).c_str());
        std::fflush(stdout);
        return true;
      });
  return kExitOk;
}

}  // namespace camctl
