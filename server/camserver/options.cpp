/*
 * Turns the command line and the [server] section of a configuration into checked values.
 * parse_command_line fills a CommandLine from argv through a table of options;
 * apply_server_section writes the file's keys into a Settings, partly through tables of member
 * pointers. apply_command_line then copies the options that were given over the same Settings, so
 * it has to run last for the command line to win. The two checking functions stop at the first bad
 * item with false and one message, and what they stored before it stays stored.
 */
#include "options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace camserver {

namespace {

// The whole string must be one decimal number within lo to hi, both included. from_chars skips no
// blanks and takes no plus sign, and the end test refuses trailing text, so " 5", "+5" and "5x"
// all fail. `*v` is written only on success.
bool to_int(const std::string& s, long long lo, long long hi, long long* v) {
  long long x = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || x < lo || x > hi) return false;
  *v = x;
  return true;
}

bool to_double(const std::string& s, double lo, double hi, double* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an ERANGE left from an earlier call
  // would refuse a good number.
  errno = 0;
  double x = std::strtod(s.c_str(), &end);
  // strtod accepts "inf" and "nan" as numbers; isfinite turns them away, since NaN would slip
  // through both range comparisons.
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(x) || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// An empty path stays empty because it stands for the built-in default. With base "/etc/cam",
// "../data" becomes "/etc/data". A configuration named without a directory gives an empty base,
// and the path then stays relative to the working directory.
std::string resolve(const std::string& path, const std::string& base_dir) {
  if (path.empty()) return path;
  std::filesystem::path p(path);
  if (p.is_absolute() || base_dir.empty()) return path;
  return (std::filesystem::path(base_dir) / p).lexically_normal().string();
}

// Counts of the [server] section with their bounds.
struct CountSetting {
  const char* key;
  // A member pointer lets one branch of apply_server_section read the present value and store the
  // new one for every row.
  int Settings::*field;
  // Both bounds are allowed values.
  int min, max;
};
// A new row works at once in apply_server_section, but the list of known settings in its error
// message is written by hand and has to be extended too.
constexpr CountSetting kCountSettings[] = {
    {"event_clients", &Settings::event_clients, 1, 1000},
    {"event_clients_per_address", &Settings::event_clients_per_address, 0, 1000},
    {"event_backlog", &Settings::event_backlog, 16, 1000000},
    {"log_lines", &Settings::log_lines, 10, 100000},
    {"png_level", &Settings::png_level, 0, 9},
    {"max_connections", &Settings::max_connections, 1, 100000},
    {"max_connections_per_address", &Settings::max_connections_per_address, 1, 100000},
    {"frame_memory_mib", &Settings::frame_memory_mib, 16, 65536},
    {"compression_threads", &Settings::compression_threads, 0, 64},
};

const CountSetting* count_setting(const std::string& key) {
  for (const CountSetting& c : kCountSettings)
    if (key == c.key) return &c;
  return nullptr;
}

// Files and directories of the [server] section, relative to the
// configuration file's directory; empty keeps the built-in default.
struct PathSetting {
  const char* key;
  std::string Settings::*field;
};
constexpr PathSetting kPathSettings[] = {
    {"token_file", &Settings::token_file},
    {"plugin_dir", &Settings::plugin_dir},
    {"stream_socket_dir", &Settings::stream_socket_dir},
    {"web_dir", &Settings::web_dir},
};

const PathSetting* path_setting(const std::string& key) {
  for (const PathSetting& p : kPathSettings)
    if (key == p.key) return &p;
  return nullptr;
}

}  // namespace

// The defaults named in this text are typed in, so a change to kDefaultPort, Settings::bind or
// describe_fct_code has to be repeated here.
const char* usage_text() {
  return "usage: camserver --config FILE [--port N] [--bind ADDR] [--data DIR] [--token-file FILE]\n"
         "                 [--frames N] [--seconds S] [--log-format text|json]\n"
         "       camserver --describe [FCT_CODE]\n"
         "\n"
         "  --config FILE  configuration: a [server] section and one section per location\n"
         "  --port N       listen on port N (0: any free port; default from [server] port, else 8801)\n"
         "  --bind ADDR    listen on this address (default 127.0.0.1)\n"
         "  --data DIR     directory for image, region and calibration files\n"
         "  --token-file F writes need the token held in file F (readable by its owner only)\n"
         "  --frames N     stop cleanly once every camera delivered N images\n"
         "  --seconds S    stop cleanly after S seconds\n"
         "  --log-format F lines on standard error as text (time, level, text) or json (one object a line)\n"
         "  --describe     print the properties of a location kind (default 801) as Markdown\n";
}

namespace {

// Returns false in every case, so a caller can set the message and fail in one return statement.
// `error` must not be null.
bool fail_with(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Options that take a value: each stores it or says why it cannot.
using ValueSetter = bool (*)(const std::string& v, CommandLine* out, std::string* error);
struct ValueOption {
  const char* name;
  // A plain function pointer: the lambdas below capture nothing, which lets them convert to it and
  // the table be constexpr.
  ValueSetter set;
};
constexpr ValueOption kValueOptions[] = {
    {"--config", [](const std::string& v, CommandLine* o, std::string*) {
       // An empty value passes here; the check at the end of parse_command_line then treats it as
       // a missing option.
       o->config_file = v;
       return true;
     }},
    {"--port", [](const std::string& v, CommandLine* o, std::string* e) {
       long long n = 0;
       if (!to_int(v, 0, 65535, &n)) return fail_with(e, "--port needs a port number (0 to 65535), not '" + v + "'");
       o->port = static_cast<int>(n);
       return true;
     }},
    {"--bind", [](const std::string& v, CommandLine* o, std::string* e) {
       if (v.empty()) return fail_with(e, "--bind needs an address");
       o->bind = v;
       return true;
     }},
    {"--data", [](const std::string& v, CommandLine* o, std::string* e) {
       if (v.empty()) return fail_with(e, "--data needs a directory");
       o->data_dir = v;
       return true;
     }},
    {"--token-file", [](const std::string& v, CommandLine* o, std::string*) {
       o->token_file = v;
       return true;
     }},
    {"--frames", [](const std::string& v, CommandLine* o, std::string* e) {
       long long n = 0;
       if (!to_int(v, 1, 1LL << 53, &n)) return fail_with(e, "--frames needs a positive number, not '" + v + "'");
       o->frames = n;
       return true;
     }},
    {"--seconds", [](const std::string& v, CommandLine* o, std::string* e) {
       double d = 0;
       // to_double includes its bounds, so zero needs its own test.
       if (!to_double(v, 0, 1e9, &d) || d <= 0)
         return fail_with(e, "--seconds needs a positive number, not '" + v + "'");
       o->seconds = d;
       return true;
     }},
    {"--log-format", [](const std::string& v, CommandLine* o, std::string* e) {
       if (!varox::parse_log_format(v, &o->log_format))
         return fail_with(e, "--log-format is text or json, not '" + v + "'");
       return true;
     }},
};

const ValueOption* value_option(const std::string& name) {
  for (const ValueOption& o : kValueOptions)
    if (name == o.name) return &o;
  return nullptr;
}

}  // namespace

// Takes both "--port 80" and "--port=80". A repeated option overwrites the earlier value, and
// parsing goes on after --help, so a later unknown argument is still an error.
bool parse_command_line(int argc, char** argv, CommandLine* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string val;
    bool has_inline = false;
    if (a.rfind("--", 0) == 0) {
      // Splits at the first equals sign only: "--data=a=b" gives the option "--data" and the value
      // "a=b".
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        val = a.substr(eq + 1);
        a = a.substr(0, eq);
        has_inline = true;
      }
    }
    // Fetches the value of the current option. Taking it from the next argument advances `i`, so
    // the loop doesn't read it as an option. That argument is taken even when it starts with a
    // dash: "--frames -5" reaches to_int, which refuses it.
    auto need = [&](std::string* v) {
      if (has_inline) {
        *v = val;
        return true;
      }
      if (i + 1 >= argc) return fail_with(error, a + " needs a value");
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      out->help = true;
    } else if (const ValueOption* opt = value_option(a)) {
      if (!need(&v) || !opt->set(v, out, error)) return false;
    } else if (a == "--describe") {
      out->describe = true;
      // The function code is optional, so the next argument counts as one only if it doesn't start
      // with a dash: "--describe 801" consumes both, "--describe --help" leaves the default code
      // in place.
      if (has_inline || (i + 1 < argc && argv[i + 1][0] != '-')) {
        long long n = 0;
        if (!need(&v)) return false;
        if (!to_int(v, 1, 1 << 30, &n)) return fail_with(error, "--describe takes a function code, not '" + v + "'");
        out->describe_fct_code = static_cast<int>(n);
      }
    } else {
      return fail_with(error, "unknown argument '" + a + "'");
    }
  }
  if (!out->help && !out->describe && out->config_file.empty()) return fail_with(error, "--config FILE is required");
  return true;
}

bool apply_server_section(const varox::config::File& file, Settings* s, std::string* error) {
  std::string base_dir = std::filesystem::path(file.path).parent_path().string();
  for (const auto& kv : file.server) {
    const std::string& key = kv.first;
    auto line_it = file.server_line.find(key);
    // Prefix of the messages, as in "cam.ini:12: [server] port: "; a question mark replaces the
    // line number when none was recorded for the key.
    std::string where = file.path + ":" + (line_it != file.server_line.end() ? std::to_string(line_it->second) : "?") +
                        ": [server] " + key + ": ";
    auto bad = [&](const std::string& msg) {
      *error = where + msg;
      return false;
    };
    try {
      if (key == "update_period_ms") {
        int v = file.server_int(key, s->update_period_ms);
        if (v < 1 || v > 3600000) return bad("must be from 1 to 3600000 milliseconds");
        s->update_period_ms = v;
      } else if (key == "port") {
        int v = file.server_int(key, s->port);
        if (v < 0 || v > 65535) return bad("must be a port number from 0 to 65535");
        s->port = v;
      } else if (key == "bind") {
        std::string v = file.server_string(key, s->bind);
        if (v.empty()) return bad("must name an address");
        s->bind = v;
      } else if (key == "data_dir") {
        std::string v = file.server_string(key, s->data_dir);
        if (v.empty()) return bad("must name a directory");
        s->data_dir = resolve(v, base_dir);
      } else if (const PathSetting* p = path_setting(key)) {
        // Unlike bind and data_dir, an empty value is accepted here and passes through resolve
        // unchanged.
        s->*(p->field) = resolve(file.server_string(key, ""), base_dir);
      } else if (key == "shutdown_timeout_s") {
        double v = file.server_double(key, s->shutdown_timeout_s);
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // as well.
        if (!(v >= 1 && v <= 1e6)) return bad("must be from 1 to 1000000 seconds");
        s->shutdown_timeout_s = v;
      } else if (const CountSetting* c = count_setting(key)) {
        int v = file.server_int(key, s->*(c->field));
        if (v < c->min || v > c->max)
          return bad("must be from " + std::to_string(c->min) + " to " + std::to_string(c->max));
        s->*(c->field) = v;
      } else if (key == "token") {
        // Has its own branch so that the message can point to token_file instead of calling the
        // key unknown.
        return bad("the configuration holds no token; put it in a file only you can read and name "
                   "that file with token_file");
      } else {
        return bad(
            "unknown setting (known: update_period_ms, bind, port, data_dir, token_file, "
            "plugin_dir, web_dir, stream_socket_dir, shutdown_timeout_s, event_clients, event_clients_per_address, "
            "event_backlog, log_lines, "
            "png_level, max_connections, max_connections_per_address, frame_memory_mib, compression_threads)");
      }
    } catch (const varox::config::ConfigError& e) {
      *error = e.what();
      // The exception's text is the whole message here; the `where` prefix is not added.
      return false;
    }
  }
  return true;
}

// Options that were not given are empty optionals and leave the setting alone. Paths are copied
// without resolve, so relative ones are taken from the working directory and not from the
// configuration's directory.
void apply_command_line(const CommandLine& cl, Settings* s) {
  if (cl.port) s->port = *cl.port;
  if (cl.bind) s->bind = *cl.bind;
  if (cl.data_dir) s->data_dir = *cl.data_dir;
  if (cl.token_file) s->token_file = *cl.token_file;
}

}  // namespace camserver
