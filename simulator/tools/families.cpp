// qcamsim_families: the simulated camera families as the model table has them.
//
//   qcamsim_families                    the names, one a line
//   qcamsim_families --json             name, ulCameraType, head model, intensified
//   qcamsim_families --table            the family table of docs/simulator.md
//   qcamsim_families --write-doc FILE   puts that table into FILE between its markers
//   qcamsim_families --check-doc FILE   exit 1 when FILE's table is not that table
//
// The documentation's table is written from the models, so a new family
// appears there by regenerating it, never by editing it by hand.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qcamsim/control.h"

namespace {

constexpr std::string_view kBegin =
    "<!-- family table: written by qcamsim_families from simulator/src/models.cpp"
    " (cmake --build build --target simulator_doc); do not edit -->\n";
constexpr std::string_view kEnd = "<!-- end of family table -->\n";

// At most three decimals, no trailing zeros: 0.333333 "0.333", 16.25 "16.25", 3.000003 "3".
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string joined(const std::vector<float>& values, const char* sep) {
  std::string out;
  for (float v : values) out += (out.empty() ? "" : sep) + number(v);
  return out;
}

// "EM 10, 5 MHz / conv. 3, 1 MHz"; periods also as MHz ("0.2 us/pixel (5 MHz)").
std::string speeds(const qcamsim::Model& m) {
  std::string out = std::to_string(m.hs_speeds.size()) + ":";
  for (std::size_t a = 0; a < m.hs_speeds.size(); ++a) {
    out += a == 0 ? " " : " / ";
    if (m.em_amplifier >= 0) out += static_cast<int>(a) == m.em_amplifier ? "EM " : "conv. ";
    out += joined(m.hs_speeds[a], ", ");
    if (!m.hs_reported_as_period) {
      out += " MHz";
      continue;
    }
    std::vector<float> mhz;
    for (float us : m.hs_speeds[a]) mhz.push_back(1.0f / us);
    out += " us/pixel (" + joined(mhz, ", ") + " MHz)";
  }
  return out;
}

struct Special {
  bool (*has)(const qcamsim::Model&);
  std::string (*text)(const qcamsim::Model&);
};

const Special kSpecials[] = {
    {[](const qcamsim::Model& m) { return m.intensified; },
     [](const qcamsim::Model& m) {
       return "MCP gain " + std::to_string(m.mcp_gain_low) + ".." + std::to_string(m.mcp_gain_high) +
              ", delay generator, gating" + ((m.caps.ulSetFunctions & AC_SETFUNCTION_IOC) ? ", IOC" : "");
     }},
    {[](const qcamsim::Model& m) { return m.em_amplifier >= 0; },
     [](const qcamsim::Model& m) { return "EM gain (amplifier " + std::to_string(m.em_amplifier) + ")"; }},
    {[](const qcamsim::Model& m) { return (m.caps.ulSetFunctions & AC_SETFUNCTION_HIGHCAPACITY) != 0; },
     [](const qcamsim::Model&) { return std::string("high capacity"); }},
    {[](const qcamsim::Model& m) {
       return (m.caps.ulSetFunctions & (AC_SETFUNCTION_CROPMODE | AC_SETFUNCTION_EXTENDED_CROPMODE)) != 0;
     },
     [](const qcamsim::Model& m) {
       return std::string((m.caps.ulSetFunctions & AC_SETFUNCTION_EXTENDED_CROPMODE) ? "extended crop mode"
                                                                                      : "crop mode");
     }},
    {[](const qcamsim::Model& m) { return m.frame_transfer; },
     [](const qcamsim::Model&) { return std::string("frame transfer"); }},
    {[](const qcamsim::Model& m) { return (m.caps.ulReadModes & AC_READMODE_MULTITRACK) != 0; },
     [](const qcamsim::Model&) { return std::string("tracks"); }},
    {[](const qcamsim::Model& m) { return !(m.caps.ulFeatures & AC_FEATURES_TEMPERATUREDURINGACQUISITION); },
     [](const qcamsim::Model&) { return std::string("no temperature while acquiring"); }},
};

std::string specials(const qcamsim::Model& m) {
  std::string out;
  for (const Special& s : kSpecials)
    if (s.has(m)) out += (out.empty() ? "" : ", ") + s.text(m);
  return out;
}

std::string table() {
  std::string out =
      "| family | ulCameraType | head model | sensor | amplifiers: HS speeds | VS (us/row) | pre-amp | set point "
      "range | shutter closing/opening | exposure step | specials |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (qcamsim::Family f : qcamsim::families()) {
    const qcamsim::Model& m = qcamsim::family_model(f);
    out += "| " + std::string(qcamsim::family_name(f)) + " | " + std::to_string(m.caps.ulCameraType) + " | " +
           m.head_model + " | " + std::to_string(m.width) + " x " + std::to_string(m.height) + ", " +
           std::to_string(m.bit_depth) + " bit | " + speeds(m) +
           " | " + joined(m.vs_speeds, " ") + " | " + joined(m.preamp_gains, " ") + " | " +
           std::to_string(m.temp_min) + ".." + std::to_string(m.temp_max) + " | " +
           std::to_string(m.shutter_closing_ms) + "/" + std::to_string(m.shutter_opening_ms) + " ms | " +
           number(m.exposure_quantum_s * 1e6) + " us | " + specials(m) + " |\n";
  }
  return out;
}

std::string json() {
  std::string out = "[";
  for (qcamsim::Family f : qcamsim::families()) {
    const qcamsim::Model& m = qcamsim::family_model(f);
    out += std::string(out.size() > 1 ? ",\n " : "") + "{\"name\": \"" + qcamsim::family_name(f) +
           "\", \"ulCameraType\": " + std::to_string(m.caps.ulCameraType) + ", \"head_model\": \"" + m.head_model +
           "\", \"intensified\": " + (m.intensified ? "true" : "false") + "}";
  }
  return out + "]\n";
}

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The text of `doc` with the generated table between the markers; false when
// a marker is missing.
bool with_table(const std::string& doc, std::string& out) {
  const auto begin = doc.find(kBegin);
  const auto end = begin == std::string::npos ? std::string::npos : doc.find(kEnd, begin);
  if (end == std::string::npos) return false;
  out = doc.substr(0, begin + kBegin.size()) + table() + doc.substr(end);
  return true;
}

int update_doc(const char* path, bool write) {
  std::string doc, wanted;
  if (!read_file(path, doc)) return std::fprintf(stderr, "qcamsim_families: cannot read %s\n", path), 2;
  if (!with_table(doc, wanted))
    return std::fprintf(stderr, "qcamsim_families: %s has no family table markers\n", path), 2;
  if (wanted == doc) return 0;
  if (!write) {
    std::fprintf(stderr,
                 "qcamsim_families: the family table of %s differs from the models; write it with "
                 "cmake --build <build> --target simulator_doc. It should read:\n%s",
                 path, table().c_str());
    return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << wanted;
  return out.good() ? 0 : (std::fprintf(stderr, "qcamsim_families: cannot write %s\n", path), 2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) {
    for (qcamsim::Family f : qcamsim::families()) std::printf("%s\n", qcamsim::family_name(f));
    return 0;
  }
  if (mode == "--json" || mode == "--table") {
    std::fputs((mode == "--json" ? json() : table()).c_str(), stdout);
    return 0;
  }
  if ((mode == "--write-doc" || mode == "--check-doc") && argc == 3) return update_doc(argv[2], mode == "--write-doc");
  std::fprintf(stderr, "usage: qcamsim_families [--json | --table | --write-doc FILE | --check-doc FILE]\n");
  return 2;
}
