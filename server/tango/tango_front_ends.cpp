// camtango's front ends: the HTTP API and a Tango device server with one
// device per location that names its device (`tango_device`).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "front_end.h"
#include "front_ends.h"
#include "varox/config.h"

namespace camserver {

namespace {

// Filled from the command line by take_front_end_options; start_front_ends works on a copy and
// adds the devices there.
camtango::TangoOptions g_options;
bool g_sim_faults = false;
// Set as soon as the front end is constructed, so it stays non-null even when its start() fails.
std::unique_ptr<camtango::TangoFrontEnd> g_front_end;

// Tango device names are domain/family/member.
bool valid_device_name(const std::string& name) {
  int slashes = 0;
  // Starting as if after a slash makes a leading '/' fail as an empty part, the same way "a//b"
  // does.
  char prev = '/';
  for (char c : name) {
    if (c == '/') {
      if (prev == '/') return false;
      ++slashes;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
    prev = c;
  }
  // "lab/cam/one" passes; "lab/cam" has too few slashes, "lab/cam/" ends in an empty part, and an
  // empty name has no slash at all.
  return slashes == 2 && prev != '/';
}

// Strips one pair of enclosing quotes; a lone quote character is shorter than two and stays as it
// is.
std::string unquoted(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

bool parse_port(const char* text, int* port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Rejects empty text, trailing characters ("80x") and numbers outside 1 to 65535. An overflowing
  // number comes back from strtol as its largest or smallest long and fails the range test too.
  // *port is written only on success.
  if (!*text || *end || v < 1 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

}  // namespace

// Takes its own options out of argv and closes the gaps, leaving the others in order behind
// argv[0]. When it returns false, *argc is still the old count although argv may already be partly
// shifted.
bool take_front_end_options(int* argc, char** argv, std::string* error) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the option's value, so the loop neither examines it as an option nor keeps it
    // in argv.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= *argc) {
        *error = a + " needs " + what;
        return nullptr;
      }
      return argv[++i];
    };
    // Only the very first argument can be a bare instance name; a later --tango-instance replaces
    // it.
    if (i == 1 && !a.empty() && a[0] != '-') {
      // camtango INSTANCE ...: how Tango's Starter starts a server.
      g_options.instance = a;
    } else if (a == "--tango-nodb") {
      g_options.nodb = true;
    } else if (a == "--tango-writable") {
      g_options.writable = true;
    } else if (a == "--tango-sim-faults") {
      g_sim_faults = true;
    } else if (a == "--tango-port") {
      const char* v = value("a port number");
      if (!v) return false;
      // The comma expression stores the message and then returns false.
      if (!parse_port(v, &g_options.port)) return *error = "--tango-port: not a port number: " + std::string(v), false;
      g_options.endpoint_given = true;
    } else if (a == "--tango-host") {
      const char* v = value("an address");
      if (!v) return false;
      g_options.host = v;
      g_options.endpoint_given = true;
    } else if (a == "--tango-instance") {
      const char* v = value("an instance name");
      if (!v) return false;
      g_options.instance = v;
    } else {
      // out never runs ahead of i, so no argument is overwritten before it has been read.
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  // Keeps the null pointer that ends argv; out is at most the old count, whose slot exists.
  argv[out] = nullptr;
  return true;
}

const char* front_end_usage() {
  return "Tango device server (one device per location with tango_device = domain/family/member):\n"
         "  --tango-instance NAME   server instance, camtango/NAME in the database (or NAME as the\n"
         "                          first argument, as Starter gives it; default: the\n"
         "                          member name of the first device)\n"
         "  --tango-nodb            no database: clients reach the devices at --tango-host:--tango-port\n"
         "  --tango-port N          endpoint port (required with --tango-nodb; with a database:\n"
         "                          listen only there, default any port)\n"
         "  --tango-host ADDR       endpoint address (default 127.0.0.1 with --tango-nodb; with a\n"
         "                          database every interface unless given)\n"
         "  --tango-writable        allow attribute writes and commands through Tango (without it\n"
         "                          the devices are read-only: see docs/tango.md)\n"
         "  --tango-sim-faults      with the camera simulator: a SimulateDisconnect command for tests\n";
}

// Checks everything that can be judged from the configuration and options before a front end is
// built, so those errors leave g_front_end untouched.
bool start_front_ends(const FrontEndStart& start, std::string* error) {
  camtango::TangoOptions o = g_options;
  for (const auto& l : start.file.locations) {
    auto it = l.settings.find("tango_device");
    // A location without tango_device is skipped and gets no Tango device.
    if (it == l.settings.end()) continue;
    const std::string name = unquoted(it->second.value);
    if (!valid_device_name(name)) {
      *error = start.file.path + ":" + std::to_string(it->second.line) + ": tango_device: \"" + name +
               "\" is not a Tango device name (domain/family/member of letters, digits, _ - .)";
      return false;
    }
    o.devices.push_back({name, l.name});
  }
  if (o.devices.empty()) {
    *error = start.file.path + ": no location names its Tango device (tango_device = domain/family/member)";
    return false;
  }
  // parse_port refuses 0, so a port of 0 here did not come from --tango-port.
  if (o.nodb && o.port == 0) {
    *error = "--tango-nodb needs --tango-port: clients find a device without database at a fixed endpoint";
    return false;
  }
  // With "lab/cam/one" as the first device the instance becomes "one". front() needs the check for
  // an empty device list above.
  if (o.instance.empty()) o.instance = o.devices.front().device.substr(o.devices.front().device.rfind('/') + 1);
  o.deliver_signal = start.deliver_signal;
  if (g_sim_faults) {
    if (!start.simulate_disconnect) {
      *error = "--tango-sim-faults: the camera SDK in use is not the simulator";
      return false;
    }
    o.simulate_disconnect = start.simulate_disconnect;
  }
  // The instance name, signal callback and simulator hook must be in the options by now, as they
  // are handed over here.
  g_front_end = std::make_unique<camtango::TangoFrontEnd>(start.service, o);
  if (!g_front_end->start("camtango", error)) return false;
  for (const auto& d : o.devices) {
    std::string where = o.nodb ? " at " + g_front_end->device_url(d.device) : " (server camtango/" + o.instance + ")";
    std::fprintf(stdout, "camtango: Tango device %s for location %s%s\n", d.device.c_str(), d.location.c_str(),
                 where.c_str());
  }
  // Output to a pipe or file is buffered, so without the flush a process waiting for these lines
  // might not see them.
  std::fflush(stdout);
  return true;
}

// The device server's threads are Tango's and end with the process (quick exit).
void stop_front_ends() {}

// Goes with the empty stop_front_ends: once a front end exists, its threads are left for the
// process exit to end.
bool front_ends_need_quick_exit() { return g_front_end != nullptr; }

}  // namespace camserver
