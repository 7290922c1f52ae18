// Configuration text: the parser never fails other than with ConfigError, and
// a section that was accepted comes back from its written form with the same
// values (nothing lost, nothing invented) and the same text.
#include <cmath>
#include <string>

#include "fuzz_check.h"
#include "fuzz_location.h"
#include "varox/config.h"

namespace {

using fuzz::FuzzLocation;
using fuzz::require;
namespace cfg = varox::config;

// The file format writes numbers with seven significant digits.
bool same_float(float a, float b) {
  // Exact equality comes first because two equal infinities would give a NaN difference below and
  // fail; a NaN on either side matches nothing.
  if (a == b) return true;
  // Rounding to seven digits moves a value by at most 5e-7 of its size (1.0000005 is the worst
  // case), so 1e-6 also leaves room for the rounding to float. With `a` zero, only zero passes.
  return std::fabs(static_cast<double>(a) - b) <= 1e-6 * std::fabs(static_cast<double>(a));
}

std::string iiii_text(const IIII& v) {
  return std::to_string(v.i1_data) + " " + std::to_string(v.i2_data) + " " + std::to_string(v.i3_data) + " " +
         std::to_string(v.i4_data);
}

void same_values(FuzzLocation& a, FuzzLocation& b, const std::string& text) {
  require(a.count.value() == b.count.value(), "COUNT changed in the round trip", text);
  require(same_float(a.gain.value(), b.gain.value()), "GAIN changed in the round trip", text);
  require(a.label.value() == b.label.value(), "LABEL changed in the round trip", text);
  require(a.corners.value() == b.corners.value(), "CORNERS changed in the round trip",
          iiii_text(a.corners.value()) + " / " + iiii_text(b.corners.value()) + "\n" + text);
  // Binning carries `new_val` beside `value()`, and both must survive the trip.
  require(a.binning.value() == b.binning.value() && a.binning.new_val.load() == b.binning.new_val.load(),
          "BIN changed in the round trip", text);
  require(a.offset.value() == b.offset.value(), "OFFSET changed in the round trip", text);
  require(same_float(a.exposure.value(), b.exposure.value()), "EXPOSURE changed in the round trip", text);
  require(same_float(a.temp.value(), b.temp.value()), "TEMP.SET changed in the round trip", text);
  require(a.shutter.value() == b.shutter.value(), "SHUTTER changed in the round trip", text);
}

// Applies the section to one location, writes that out, parses the text and applies it to a second
// location, then compares the two. Only the first `apply` may refuse; from then on a ConfigError
// is a finding, since the text is the program's own output.
void round_trip(const cfg::Location& section) {
  FuzzLocation a(section.fct_code);
  try {
    cfg::apply(section, a, "fuzz.conf");
  } catch (const cfg::ConfigError&) {
    return;  // refused values: nothing to carry over
  }
  const std::string written = cfg::write_location(a);
  cfg::File back;
  try {
    back = cfg::parse_text(written, "written.conf");
  } catch (const cfg::ConfigError& e) {
    fuzz::finding("a written section does not parse", std::string(e.what()) + "\n" + written);
  }
  // The size test stands first so that `locations[0]` is read only when there is exactly one
  // section.
  require(back.locations.size() == 1 && back.locations[0].name == section.name &&
              back.locations[0].fct_code == section.fct_code,
          "the written section names another location", written);
  // A fresh location, so a value missing from the written text cannot be hidden by what `a` holds.
  FuzzLocation b(section.fct_code);
  try {
    cfg::apply(back.locations[0], b, "written.conf");
  } catch (const cfg::ConfigError& e) {
    fuzz::finding("a written section is refused", std::string(e.what()) + "\n" + written);
  }
  same_values(a, b, written);
  // Stricter than `same_values`: a float that drifts within the tolerance but prints differently
  // is caught here.
  require(cfg::write_location(b) == written, "the second write differs from the first", written);
}

// Server settings come back from the whole file as they were read.
void server_round_trip(const cfg::File& f) {
  const std::string written = cfg::write_file(f.server, {});
  cfg::File back;
  try {
    back = cfg::parse_text(written, "written.conf");
  } catch (const cfg::ConfigError& e) {
    fuzz::finding("written server settings do not parse", std::string(e.what()) + "\n" + written);
  }
  require(back.server == f.server, "server settings changed in the round trip", written);
}

}  // namespace

// Returns 0 for refused and accepted text alike; failures are reported through `finding` and
// `require`, not the result. Building the string with its size keeps embedded zero bytes.
int fuzz_config_one(const unsigned char* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cfg::File f;
  try {
    // Only ConfigError is caught, so any other exception escapes and shows up as a failure.
    f = cfg::parse_text(text, "fuzz.conf");
  } catch (const cfg::ConfigError&) {
    return 0;
  }
  for (const cfg::Location& l : f.locations) {
    require(l.fct_code > 0 && !l.name.empty(), "a section without name or function code", text);
    round_trip(l);
  }
  server_round_trip(f);
  return 0;
}
