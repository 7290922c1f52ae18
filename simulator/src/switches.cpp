// Image switches from the environment: QCAM_SIM_SWITCHES="noise=off,fast=on".
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim.h"

namespace qcamsim {

using namespace detail;

namespace {

// Turns a text of name=value pairs into a Switches value and copies it into the simulator.
// kSwitches ties each name to the field it sets, and parse_entries does the splitting. The
// functions that call sim() lock Sim::mx themselves; switches_from_env does not, because it also
// runs while sim() is still building the simulator.
struct SwitchName {
  const char* name;
  bool Switches::*member;
};

constexpr std::array<SwitchName, 4> kSwitches{{
    {"noise", &Switches::noise},
    {"motion", &Switches::motion},
    {"stamp", &Switches::stamp},
    {"fast", &Switches::fast},
}};

std::string known_switch_names() {
  std::string out;
  for (const auto& s : kSwitches) out += (out.empty() ? "" : ", ") + std::string(s.name);
  return out;
}

}  // namespace

bool parse_switches(std::string_view text, Switches& out, std::string* error) {
  out = Switches{};
  unsigned seen = 0;
  auto one_switch = [&](std::string_view name, std::string_view value) -> std::string {
    std::size_t k = 0;
    while (k < kSwitches.size() && name != kSwitches[k].name) ++k;
    if (k == kSwitches.size())
      return "unknown switch \"" + std::string(name) + "\" (known: " + known_switch_names() + ")";
    // Bit k of seen stands for entry k of kSwitches, so "fast=on,fast=off" fails instead of
    // letting the last one win.
    if (seen & (1u << k)) return "switch \"" + std::string(name) + "\" appears twice";
    seen |= 1u << k;
    bool on;
    if (value == "on" || value == "1")
      on = true;
    else if (value == "off" || value == "0")
      on = false;
    else
      return "switch \"" + std::string(name) + "\" has value \"" + std::string(value) + "\" (expected on, off, 1 or 0)";
    out.*kSwitches[k].member = on;
    return {};
  };
  if (parse_entries(text, '=', "switch", "name=on|off", one_switch, error)) return true;
  // Undoes the entries accepted before the fault, so a failed parse leaves the defaults.
  out = Switches{};
  return false;
}

namespace detail {

void switches_from_env(Sim& s) {
  const char* env = std::getenv("QCAM_SIM_SWITCHES");
  if (env == nullptr) return;
  Switches sw;
  std::string error;
  if (!parse_switches(env, sw, &error)) {
    std::fprintf(stderr, "qcamsim: QCAM_SIM_SWITCHES=\"%s\": %s; no switch is changed\n", env,
                 error.c_str());
    return;
  }
  // All four are assigned, so a switch the text leaves out goes back to its Switches default.
  s.noise = sw.noise;
  s.motion = sw.motion;
  s.numbering = sw.stamp;
  s.fast = sw.fast;
}

}  // namespace detail

void apply_switches_from_env() {
  // sim() has to return before the lock is taken, since the mutex is part of the object it builds.
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  switches_from_env(s);
}

void set_fast_frames(bool on) {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  s.fast = on;
}

bool fast_frames() {
  Sim& s = sim();
  std::lock_guard lk(s.mx);
  return s.fast;
}

}  // namespace qcamsim
