// set LOC NAME=VALUE...: several properties in one request.
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "commands.h"

namespace camctl {

namespace {

// The camera's answer for one property, collected by set_together. Whether the request was taken
// over or withdrawn, value holds what the event reports as in force; reason stays empty when the
// event carries none.
struct Answer {
  bool withdrawn = false;
  json value;
  std::string reason;
};

// The request body {"NAME": value, ...}, each value typed by its property.
json request_body(Api& api, const std::string& loc, const std::vector<std::string>& pairs) {
  // The properties are fetched before the write because value_for needs each property's
  // description to choose the JSON type of the typed text.
  json props = api.get_json(location_path(loc) + "/properties");
  std::map<std::string, json> by_name;
  for (const auto& p : props) by_name[p.value("name", std::string())] = p;
  json body = json::object();
  for (const std::string& pair : pairs) {
    const auto eq = pair.find('=');
    // The first '=' splits the pair, so NAME=a=b sends "a=b" and NAME= passes on an empty word.
    // The body is built in full before the caller sends it, so one bad pair means nothing is
    // written.
    if (eq == std::string::npos || eq == 0) throw UsageError{"set: " + pair + " is not PROP=VALUE"};
    const std::string name = pair.substr(0, eq);
    // A JSON object keeps one value per key, so a second NAME=... would otherwise silently replace
    // the first.
    if (body.contains(name)) throw UsageError{"set: " + name + " is given twice"};
    auto it = by_name.find(name);
    // An unknown name goes to the server as it is, which refuses it.
    json prop = it == by_name.end() ? json{{"name", name}} : it->second;
    body[name] = value_for(prop, {pair.substr(eq + 1)});
  }
  return body;
}

void print_reply(const json& p) {
  const std::string name = p.value("name", std::string());
  if (p.contains("requested"))
    std::printf("%s requested %s (in force: %s)\n", name.c_str(), show(p["requested"]).c_str(),
                show(p["value"]).c_str());
  else
    std::printf("%s = %s\n", name.c_str(), show(p["value"]).c_str());
}

// Matches a number from an event with the one in the reply despite rounding. The tolerance is
// relative: 1000 and 1000.0005 match (0.0005 is within 0.001), 1000 and 1000.002 do not. Values
// that are not both numbers must be equal.
bool same_number(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y || std::fabs(x - y) <= 1e-6 * std::max(std::fabs(x), std::fabs(y));
  }
  return a == b;
}

}  // namespace

int set_together(Api& api, const std::vector<std::string>& args, const SetOptions& opt) {
  const std::string& loc = args[0];
  // args must hold at least the location; the pairs start at the second element.
  const json body = request_body(api, loc, std::vector<std::string>(args.begin() + 1, args.end()));
  const std::string path = location_path(loc) + "/properties";
  if (!opt.wait) {
    for (const auto& p : Api::parse(api.patch_json(path, body))) print_reply(p);
    return kExitOk;
  }
  json reply;
  std::map<std::string, json> requested;  // camera parameters still to be answered
  std::set<std::string> written;
  std::map<std::string, Answer> answers;
  bool in_time = api.stream_events(
      loc,
      [&] {
        // The write is sent from on_open, when the stream is already accepted, so the camera's
        // answer cannot come before anyone listens.
        reply = Api::parse(api.patch_json(path, body));
        for (const auto& p : reply)
          if (p.contains("requested")) requested[p.value("name", std::string())] = p["requested"];
        // When no property needs the camera's answer, false ends the stream at once and the reply
        // alone is printed below.
        return !requested.empty();
      },
      [&](const StreamEvent& e) {
        if (!e.data.is_object()) return true;
        const std::string name = e.data.value("name", std::string());
        auto want = requested.find(name);
        // Events of other properties are passed over, and the first answer for a property stands.
        if (want == requested.end() || answers.count(name)) return true;
        // An answer counts only after the write event with our value; a value event before it may
        // still report the state from before this request.
        if (e.type == "write" && same_number(e.data.value("requested", json()), want->second)) {
          written.insert(name);
        } else if (written.count(name) && (e.type == "value" || e.type == "withdrawn")) {
          answers[name] = Answer{e.type == "withdrawn", e.data.value("value", json()), e.data.value("reason", "")};
        }
        // False ends the stream once each requested property has its answer.
        return answers.size() < requested.size();
      },
      opt.timeout_s);
  int status = kExitOk;
  for (const auto& p : reply) {
    const std::string name = p.value("name", std::string());
    auto a = answers.find(name);
    if (!p.contains("requested")) {
      std::printf("%s = %s\n", name.c_str(), show(p["value"]).c_str());
    } else if (a == answers.end()) {
      std::fprintf(stderr, "camctl: %s: the camera did not answer within %g s (requested %s)\n", name.c_str(),
                   opt.timeout_s, show(p["requested"]).c_str());
      status = kExitError;
    } else if (a->second.withdrawn) {
      std::fprintf(stderr, "camctl: %s: the camera withdrew %s and keeps %s%s%s\n", name.c_str(),
                   show(p["requested"]).c_str(), show(a->second.value).c_str(), a->second.reason.empty() ? "" : ": ",
                   a->second.reason.c_str());
      status = kExitError;
    } else {
      std::printf("%s = %s (in force)\n", name.c_str(), show(a->second.value).c_str());
    }
  }
  // A time-out gives exit code 1 even if no property above was reported as failed.
  if (!in_time && status == kExitOk) status = kExitError;
  return status;
}

}  // namespace camctl
