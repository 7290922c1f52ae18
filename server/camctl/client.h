// camctl's side of the camera server's HTTP API: requests, replies and their
// errors, the event stream, and the values as a user types and reads them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace camctl {

using nlohmann::json;

constexpr int kExitOk = 0, kExitError = 1, kExitUsage = 2;

struct UsageError {
  std::string msg;
};
struct Failure {
  std::string msg;
};

std::string trim(const std::string& s);
// Percent-encodes one path segment (names may hold characters not safe in a URL).
std::string url_segment(const std::string& s);
std::string location_path(const std::string& loc);
std::string property_path(const std::string& loc, const std::string& prop);

// One event of a location's event stream.
struct StreamEvent {
  std::string id, type;
  json data;  // the decoded payload (a string when it is not JSON)
};

// Turns text/event-stream chunks into events.
class SseParser {
 public:
  // Feeds a chunk; calls `on_event` for each event it completes, stops and
  // returns false as soon as `on_event` does.
  bool feed(const char* data, std::size_t size, const std::function<bool(const StreamEvent&)>& on_event);

 private:
  bool line(const std::string& l, const std::function<bool(const StreamEvent&)>& on_event);
  std::string partial_, type_, data_, id_;
  bool has_data_ = false;
};

class Api {
 public:
  Api(const std::string& url, std::string token);

  httplib::Result get(const std::string& path);
  httplib::Result put_json(const std::string& path, const json& body);
  httplib::Result patch_json(const std::string& path, const json& body);
  httplib::Result post(const std::string& path);
  json get_json(const std::string& path);
  static json parse(const httplib::Result& r);

  // Reads the location's event stream until `on_event` returns false or
  // `timeout_s` (when > 0) has passed. `on_open` runs once the server has
  // accepted the stream, before any event; false from it ends the stream.
  // Returns false on a time-out. Refusals and a broken stream are Failures.
  bool stream_events(const std::string& loc, const std::function<bool()>& on_open,
                     const std::function<bool(const StreamEvent&)>& on_event, double timeout_s = 0);

 private:
  httplib::Headers headers(bool write) const;
  httplib::Result check(httplib::Result r, const std::string& path);
  std::unique_ptr<httplib::Client> client(int read_timeout_s) const;

  std::string url_, base_, token_;
  std::unique_ptr<httplib::Client> cli_;
};

// A value as a user reads it: strings bare, numbers as JSON writes them,
// arrays as their elements separated by blanks.
std::string show(const json& v);
std::optional<long long> parse_int(const std::string& s);
std::optional<double> parse_number(const std::string& s);
// The JSON value to send for the words a user typed, chosen by the property's kind.
json value_for(const json& prop, const std::vector<std::string>& words);
// HH:MM:SS of the process clock, local time.
std::string clock_stamp();

}  // namespace camctl
