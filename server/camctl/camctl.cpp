// camctl: command-line client of the camera server's HTTP API.
//
// Exit status: 0 success, 1 failure (message on standard error), 2 usage error.

#include <httplib.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "varox/clock.h"

using nlohmann::json;

namespace {

constexpr int kDefaultPort = 8801;
constexpr int kExitOk = 0, kExitError = 1, kExitUsage = 2;

const char* const kUsage =
    "usage: camctl [--url URL] [--token-file FILE] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  list                         locations with their function code and state\n"
    "  get LOC [PROP]               value of a property (all properties without PROP)\n"
    "  set LOC PROP VALUE...        write a property (four integers for a record)\n"
    "  watch [--interval S] [--count N] LOC PROP...\n"
    "                               print the values every S seconds (default 1)\n"
    "  snap LOC -o FILE.tiff        newest image to a 16-bit TIFF file\n"
    "\n"
    "options:\n"
    "  --url URL          server address (default $CAMCTL_URL, else\n"
    "                     http://127.0.0.1:$CAMSERVER_PORT, else http://127.0.0.1:8801)\n"
    "  --token-file FILE  file holding the access token for writes\n"
    "                     (default $CAMCTL_TOKEN_FILE)\n";

struct UsageError {
  std::string msg;
};
struct Failure {
  std::string msg;
};

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Percent-encodes one path segment (location and property names may hold
// characters that are not safe in a URL).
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

class Api {
 public:
  Api(const std::string& url, std::string token) : url_(url), token_(std::move(token)) {
    std::string u = url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    auto scheme_end = u.find("://");
    if (scheme_end == std::string::npos || u.substr(0, scheme_end) != "http")
      throw UsageError{"--url must be of the form http://HOST:PORT"};
    if (u.find('/', scheme_end + 3) != std::string::npos)
      throw UsageError{"--url must not contain a path"};
    cli_ = std::make_unique<httplib::Client>(u);
    cli_->set_connection_timeout(5, 0);
    cli_->set_read_timeout(30, 0);
    cli_->set_write_timeout(10, 0);
  }

  httplib::Result get(const std::string& path) { return check(cli_->Get(path.c_str(), headers()), path); }

  httplib::Result put_json(const std::string& path, const json& body) {
    return check(cli_->Put(path.c_str(), headers(), body.dump(), "application/json"), path);
  }

  // JSON body of a successful reply.
  json get_json(const std::string& path) { return parse(get(path)); }

  static json parse(const httplib::Result& r) {
    try {
      return json::parse(r->body);
    } catch (const json::exception&) {
      throw Failure{"the server sent a reply that is not JSON"};
    }
  }

 private:
  httplib::Headers headers() const {
    httplib::Headers h;
    if (!token_.empty()) h.emplace("Authorization", "Bearer " + token_);
    return h;
  }

  httplib::Result check(httplib::Result r, const std::string& path) {
    if (!r) throw Failure{"cannot reach " + url_ + ": " + httplib::to_string(r.error())};
    if (r->status >= 200 && r->status < 300) return r;
    std::string msg;
    try {
      json j = json::parse(r->body);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) msg = j["error"].get<std::string>();
    } catch (const json::exception&) {
    }
    if (msg.empty()) msg = "request " + path + " failed";
    if (r->status == 401 && token_.empty()) msg += " (give the token with --token-file)";
    throw Failure{msg + " (HTTP " + std::to_string(r->status) + ")"};
  }

  std::string url_, token_;
  std::unique_ptr<httplib::Client> cli_;
};

std::string property_path(const std::string& loc, const std::string& prop) {
  return "/api/locations/" + url_segment(loc) + "/properties/" + url_segment(prop);
}

// A value as a user reads it: strings bare, numbers as JSON writes them,
// arrays as their elements separated by blanks.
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

json number_json(const std::string& text) {
  if (auto i = parse_int(text)) return json(*i);
  if (auto d = parse_number(text)) return json(*d);
  return json(text);  // the server answers with the type error
}

// The JSON value to send, chosen by the kind of the property.
json value_for(const json& prop, const std::vector<std::string>& words) {
  std::string kind = prop.value("kind", "");
  const json& current = prop.contains("value") ? prop["value"] : json();
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;

  if (current.is_string() || kind.find("str") != std::string::npos) return json(joined);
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

int cmd_list(Api& api, const std::vector<std::string>& args) {
  if (!args.empty()) throw UsageError{"list takes no arguments"};
  json locs = api.get_json("/api/locations");
  std::printf("%-16s %-8s %s\n", "LOCATION", "FCT_CODE", "ONLINE");
  for (const auto& l : locs)
    std::printf("%-16s %-8d %s\n", l.value("name", "").c_str(), l.value("fct_code", 0),
                l.value("online", false) ? "yes" : "no");
  return kExitOk;
}

int cmd_get(Api& api, const std::vector<std::string>& args) {
  if (args.size() == 1) {
    json props = api.get_json("/api/locations/" + url_segment(args[0]) + "/properties");
    for (const auto& p : props) {
      std::string v = p.value("kind", "") == "spectrum" ? "(" + std::to_string(p["value"].size()) + " samples)"
                                                         : show(p["value"]);
      std::printf("%-24s %s\n", p.value("name", "").c_str(), v.c_str());
    }
    return kExitOk;
  }
  if (args.size() != 2) throw UsageError{"get takes LOC and PROP"};
  json p = api.get_json(property_path(args[0], args[1]));
  std::printf("%s\n", show(p["value"]).c_str());
  return kExitOk;
}

int cmd_set(Api& api, const std::vector<std::string>& args) {
  if (args.size() < 3) throw UsageError{"set takes LOC, PROP and VALUE"};
  std::string path = property_path(args[0], args[1]);
  json prop = api.get_json(path);
  json value = value_for(prop, std::vector<std::string>(args.begin() + 2, args.end()));
  json reply = Api::parse(api.put_json(path, json{{"value", value}}));
  if (reply.contains("requested"))
    std::printf("%s requested %s (in force: %s)\n", args[1].c_str(), show(reply["requested"]).c_str(),
                show(reply["value"]).c_str());
  else
    std::printf("%s = %s\n", args[1].c_str(), show(reply["value"]).c_str());
  return kExitOk;
}

int cmd_watch(Api& api, std::vector<std::string> args) {
  double interval = 1.0;
  long long count = -1;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--interval" || args[i] == "--count") {
      if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
      const std::string& v = args[++i];
      if (args[i - 1] == "--interval") {
        auto d = parse_number(v);
        if (!d || *d <= 0) throw UsageError{"--interval needs a positive number of seconds"};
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
  if (rest.size() < 2) throw UsageError{"watch takes LOC and at least one PROP"};
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  for (long long n = 0; (count < 0 || n < count) && !g_interrupted; ++n) {
    if (n > 0) {
      std::int64_t wait_us = static_cast<std::int64_t>(interval * 1e6);
      std::int64_t until = varox::clock::steady_us() + wait_us;
      while (!g_interrupted && varox::clock::steady_us() < until)
        varox::clock::sleep_us(std::min<std::int64_t>(until - varox::clock::steady_us(), 100000));
      if (g_interrupted) break;
    }
    timeval tv{};
    varox::clock::gettimeofday(&tv);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string line = stamp;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      json p = api.get_json(property_path(rest[0], rest[i]));
      line += "  " + rest[i] + "=" + show(p["value"]);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return kExitOk;
}

void write_tiff(const std::string& file, const std::uint16_t* px, int w, int h, unsigned long frame) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(file.c_str(), "w");
  if (!t) throw Failure{"cannot create " + file + ": " + std::strerror(errno)};
  std::string descr = "frame " + std::to_string(frame);
  bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w)) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h)) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(h)) &&
            TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, descr.c_str()) &&
            TIFFSetField(t, TIFFTAG_SOFTWARE, "camctl");
  for (int y = 0; ok && y < h; ++y)
    ok = TIFFWriteScanline(t, const_cast<std::uint16_t*>(px + static_cast<std::size_t>(y) * w),
                           static_cast<uint32_t>(y), 0) == 1;
  if (ok) ok = TIFFFlush(t) == 1;
  TIFFClose(t);
  if (!ok) {
    std::remove(file.c_str());
    throw Failure{"cannot write " + file};
  }
}

int cmd_snap(Api& api, const std::vector<std::string>& args) {
  std::string loc, out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" || args[i] == "--output") {
      if (i + 1 >= args.size()) throw UsageError{"-o needs a file name"};
      out = args[++i];
    } else if (loc.empty()) {
      loc = args[i];
    } else {
      throw UsageError{"snap takes one location"};
    }
  }
  if (loc.empty() || out.empty()) throw UsageError{"snap takes LOC and -o FILE.tiff"};
  auto r = api.get("/api/locations/" + url_segment(loc) + "/image?format=raw");
  auto number = [&](const char* header) -> long long {
    auto v = parse_int(r->get_header_value(header));
    if (!v || *v < 0) throw Failure{std::string("the server's image reply lacks ") + header};
    return *v;
  };
  long long w = number("X-Width"), h = number("X-Height"), frame = number("X-Frame");
  if (w <= 0 || h <= 0 || static_cast<unsigned long long>(w * h * 2) != r->body.size())
    throw Failure{"the image reply does not match its size headers"};
  std::vector<std::uint16_t> px(static_cast<std::size_t>(w * h));
  const auto* b = reinterpret_cast<const unsigned char*>(r->body.data());
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  write_tiff(out, px.data(), static_cast<int>(w), static_cast<int>(h), static_cast<unsigned long>(frame));
  std::printf("%s: %lldx%lld, frame %lld\n", out.c_str(), w, h, frame);
  return kExitOk;
}

std::string default_url() {
  if (const char* u = std::getenv("CAMCTL_URL"); u && *u) return u;
  if (const char* p = std::getenv("CAMSERVER_PORT"); p && *p) return std::string("http://127.0.0.1:") + p;
  return "http://127.0.0.1:" + std::to_string(kDefaultPort);
}

std::string load_token(const std::string& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) throw Failure{"cannot read token file " + file};
  std::string t = trim(line);
  if (t.empty()) throw Failure{"token file " + file + " is empty"};
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    std::string url = default_url();
    std::string token_file;
    if (const char* t = std::getenv("CAMCTL_TOKEN_FILE"); t && *t) token_file = t;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-h" || a == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
      }
      if (a == "--url" || a == "--token-file") {
        if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
        (a == "--url" ? url : token_file) = args[++i];
      } else if (a.rfind("--url=", 0) == 0) {
        url = a.substr(6);
      } else if (a.rfind("--token-file=", 0) == 0) {
        token_file = a.substr(13);
      } else if (!a.empty() && a[0] == '-') {
        throw UsageError{"unknown option " + a};
      } else {
        break;
      }
    }
    if (i >= args.size()) throw UsageError{"no command given"};
    std::string cmd = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    Api api(url, load_token(token_file));
    if (cmd == "list") return cmd_list(api, rest);
    if (cmd == "get") return cmd_get(api, rest);
    if (cmd == "set") return cmd_set(api, rest);
    if (cmd == "watch") return cmd_watch(api, rest);
    if (cmd == "snap") return cmd_snap(api, rest);
    throw UsageError{"unknown command " + cmd};
  } catch (const UsageError& e) {
    std::fprintf(stderr, "camctl: %s\nTry 'camctl --help'.\n", e.msg.c_str());
    return kExitUsage;
  } catch (const Failure& e) {
    std::fprintf(stderr, "camctl: %s\n", e.msg.c_str());
    return kExitError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "camctl: %s\n", e.what());
    return kExitError;
  }
}
