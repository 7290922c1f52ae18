#include "client.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "varox/clock.h"

namespace camctl {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Bytes other than letters, digits and the four marks become %XX, so "A/1 b" gives "A%2F1%20b" and
// a slash in a name cannot split the path. Working on unsigned char keeps the table index within 0
// to 15 for bytes above 127.
std::string url_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

std::string location_path(const std::string& loc) { return "/api/locations/" + url_segment(loc); }

std::string property_path(const std::string& loc, const std::string& prop) {
  return location_path(loc) + "/properties/" + url_segment(prop);
}

// ---- event stream ----

bool SseParser::feed(const char* data, std::size_t size, const std::function<bool(const StreamEvent&)>& on_event) {
  // A chunk can end in the middle of a line. After "data: 1\nda" the first line is handled and
  // "da" waits in partial_ for the next chunk.
  partial_.append(data, size);
  std::size_t start = 0;
  while (true) {
    std::size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string l = partial_.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    start = nl + 1;
    if (!line(l, on_event)) {
      partial_.erase(0, start);
      return false;
    }
  }
  partial_.erase(0, start);
  return true;
}

bool SseParser::line(const std::string& l, const std::function<bool(const StreamEvent&)>& on_event) {
  // A blank line ends an event. Without a data line nothing is delivered, and the type is cleared
  // so that it does not carry over to the next event. id_ is kept, so an event without an id of
  // its own gets the last one seen.
  if (l.empty()) {
    if (!has_data_) {
      type_.clear();
      return true;
    }
    StreamEvent e;
    e.id = id_;
    e.type = type_.empty() ? "message" : type_;
    try {
      e.data = json::parse(data_);
    } catch (const json::exception&) {
      e.data = data_;
    }
    type_.clear();
    data_.clear();
    has_data_ = false;
    return on_event(e);
  }
  if (l[0] == ':') return true;  // comment: heartbeat
  auto colon = l.find(':');
  std::string field = l.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
  // Only one blank after the colon belongs to the format; further blanks are part of the value.
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  if (field == "event") {
    type_ = value;
  } else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "id") {
    id_ = value;
  }
  return true;
}

// ---- requests ----

Api::Api(const std::string& url, std::string token) : url_(url), token_(std::move(token)) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  auto scheme_end = u.find("://");
  // Trailing slashes are gone by now, so a scheme without a host has lost its "//" and is refused
  // here too, as is https.
  if (scheme_end == std::string::npos || u.substr(0, scheme_end) != "http")
    throw UsageError{"--url must be of the form http://HOST:PORT"};
  if (u.find('/', scheme_end + 3) != std::string::npos) throw UsageError{"--url must not contain a path"};
  base_ = u;
  cli_ = client(30);
}

std::unique_ptr<httplib::Client> Api::client(int read_timeout_s) const {
  auto c = std::make_unique<httplib::Client>(base_);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(read_timeout_s, 0);
  c->set_write_timeout(10, 0);
  return c;
}

httplib::Result Api::get(const std::string& path) { return check(cli_->Get(path.c_str(), headers(false)), path); }

httplib::Result Api::put_json(const std::string& path, const json& body) {
  return check(cli_->Put(path.c_str(), headers(true), body.dump(), "application/json"), path);
}

httplib::Result Api::patch_json(const std::string& path, const json& body) {
  return check(cli_->Patch(path.c_str(), headers(true), body.dump(), "application/json"), path);
}

httplib::Result Api::post(const std::string& path) {
  return check(cli_->Post(path.c_str(), headers(true), "", "application/json"), path);
}

json Api::get_json(const std::string& path) { return parse(get(path)); }

// r must have passed check first, because an empty Result has no body to read.
json Api::parse(const httplib::Result& r) {
  try {
    return json::parse(r->body);
  } catch (const json::exception&) {
    throw Failure{"the server sent a reply that is not JSON"};
  }
}

// The token goes only with writes.
httplib::Headers Api::headers(bool write) const {
  httplib::Headers h;
  if (write && !token_.empty()) h.emplace("Authorization", "Bearer " + token_);
  return h;
}

namespace {

// Prefers the server's own text: status 404 with {"error":"no such property"} gives "no such
// property (HTTP 404)". A body that is not JSON, or has no string under "error", leaves msg empty
// and the path is named instead.
std::string error_message(int status, const std::string& body, const std::string& path, bool had_token) {
  std::string msg;
  try {
    json j = json::parse(body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) msg = j["error"].get<std::string>();
  } catch (const json::exception&) {
  }
  if (msg.empty()) msg = "request " + path + " failed";
  if (status == 401 && !had_token) msg += " (give the token with --token-file)";
  return msg + " (HTTP " + std::to_string(status) + ")";
}

}  // namespace

httplib::Result Api::check(httplib::Result r, const std::string& path) {
  if (!r) throw Failure{"cannot reach " + url_ + ": " + httplib::to_string(r.error())};
  if (r->status >= 200 && r->status < 300) return r;
  throw Failure{error_message(r->status, r->body, path, !token_.empty())};
}

bool Api::stream_events(const std::string& loc, const std::function<bool()>& on_open,
                        const std::function<bool(const StreamEvent&)>& on_event, double timeout_s) {
  const std::string path = location_path(loc) + "/events";
  // Heartbeats come at least every 15 s: a longer silence is a broken stream.
  const int read_timeout = timeout_s > 0 && timeout_s < 60 ? static_cast<int>(timeout_s) + 1 : 60;
  // The deadline is tested only when a chunk arrives, so the read timeout covers a silent stream.
  // A limit of 30 s gives a read timeout of 31 s, which wakes the call just after the deadline.
  auto cli = client(read_timeout);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<std::int64_t>(timeout_s * 1e6));
  int status = 0;
  bool opened = false, ended_by_us = false, timed_out = false;
  std::string refusal;
  SseParser parser;
  httplib::Headers h = headers(false);
  h.emplace("Accept", "text/event-stream");
  auto past_deadline = [&] { return timeout_s > 0 && std::chrono::steady_clock::now() >= deadline; };
  auto r = cli->Get(
      path.c_str(), h,
      [&](const httplib::Response& res) {
        status = res.status;
        return true;
      },
      [&](const char* data, std::size_t n) {
        // The body of a refusal arrives through this receiver too. It is collected for the error
        // message instead of being parsed as events.
        if (status != 200) {
          refusal.append(data, n);
          return true;
        }
        if (!opened) {
          opened = true;
          if (on_open && !on_open()) {
            ended_by_us = true;
            return false;
          }
        }
        if (!parser.feed(data, n, on_event)) {
          ended_by_us = true;
          return false;
        }
        if (past_deadline()) {
          timed_out = ended_by_us = true;
          return false;
        }
        return true;
      });
  // A receiver that returns false makes httplib report a cancelled request, so endings chosen here
  // are sorted out before r is examined for errors.
  if (ended_by_us) return !timed_out;
  if (status != 0 && status != 200)
    throw Failure{error_message(status, refusal.empty() && r ? r->body : refusal, path, !token_.empty())};
  // A read that gave up after the deadline is an ordinary time-out, so this test has to come
  // before the one for a broken stream.
  if (past_deadline()) return false;
  if (!r) throw Failure{"the event stream of " + url_ + " broke off: " + httplib::to_string(r.error())};
  throw Failure{"the server ended the event stream"};
}

// ---- values ----

std::string show(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string s;
    for (const auto& e : v) {
      if (!s.empty()) s += ' ';
      s += show(e);
    }
    return s;
  }
  return v.dump();
}

// The whole text must be one number: "12x", "+5" and values outside the range of long long give
// nullopt.
std::optional<long long> parse_int(const std::string& s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

namespace {

// Integers are tried first, so "5" is sent as 5 and "5.0" as a floating-point number. A whole
// number too large for long long goes out as a double.
json number_json(const std::string& text) {
  if (auto i = parse_int(text)) return json(*i);
  if (auto d = parse_number(text)) return json(*d);
  return json(text);  // the server answers with the type error
}

}  // namespace

json value_for(const json& prop, const std::vector<std::string>& words) {
  std::string kind = prop.value("kind", "");
  const json& current = prop.contains("value") ? prop["value"] : json();
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;

  // Strings are tested first so that "12" typed for a text property is sent as text and not as a
  // number.
  if (current.is_string() || kind.find("str") != std::string::npos) return json(joined);
  // Commas and blanks both separate elements, so "0,0 512,512" gives [0,0,512,512].
  if (current.is_array() || kind.find("iiii") != std::string::npos) {
    std::string t = joined;
    for (char& c : t)
      if (c == ',') c = ' ';
    std::istringstream in(t);
    json arr = json::array();
    std::string item;
    while (in >> item) arr.push_back(number_json(item));
    return arr;
  }
  if (words.size() != 1) throw UsageError{"set: " + prop.value("name", std::string("property")) + " takes one value"};
  return number_json(words[0]);
}

std::string clock_stamp() {
  timeval tv{};
  varox::clock::gettimeofday(&tv);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  return stamp;
}

}  // namespace camctl
