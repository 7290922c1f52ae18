#include "property_meta.h"

#include <map>

#include "property_json.h"
#include "qcamsdk.h"
#include "varox/eq_fct.h"

namespace camserver {

namespace {

const std::map<std::string, std::string, std::less<>>& units() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"EXPOSURE", "s"},      {"TIME.ACCUM", "s"},    {"TEMP.SET", "°C"},     {"TEMP.RB", "°C"},
      {"TEMP.MIN", "°C"},     {"TEMP.MAX", "°C"},     {"IMAGE.RATE", "Hz"},   {"ONCHIP.FREQ", "Hz"},
      {"GTDELAY", "ns"},      {"GTWIDTH", "ns"},      {"GTSTEP", "ns"},       {"DDG.DELAYNS", "ns"},
      {"DDG.DELAYPS", "ps"},  {"DDG.PWDTH", "ps"},    {"IMGSENDTIME", "ms"},
      {"IMGRATE", "ms"},      {"UPDSETS", "ms"},      {"MAX.WIDTH", "px"},    {"MAX.HEIGHT", "px"},
      {"BIT.DEPTH", "bit"},   {"PIXEL.COUNT", "px"},
  };
  return table;
}

// What a property needs of the camera: any bit of a set-function mask, or of
// a feature mask. The intensifier's gating, gain and delay generator go with
// the intensified families, which have the MCP set functions.
struct Need {
  std::uint32_t set_functions = 0;
  std::uint32_t features = 0;
  bool frame_count = false;  // the camera library's frame count
};

constexpr std::uint32_t kIntensifier = AC_SETFUNCTION_MCPGAIN | AC_SETFUNCTION_GATEMODE | AC_SETFUNCTION_DDGTIMES;
constexpr std::uint32_t kShutter = AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX;

const std::map<std::string, Need, std::less<>>& needs() {
  static const std::map<std::string, Need, std::less<>> table = {
      // intensifier
      {"CAMGAIN", {AC_SETFUNCTION_MCPGAIN, 0}},
      {"MCPGATE", {AC_SETFUNCTION_MCPGAIN, 0}},
      {"MCPGAIN", {kIntensifier, 0}},
      {"PHOSPHORDECAY", {kIntensifier, 0}},
      {"GTDELAY", {kIntensifier, 0}},
      {"GTWIDTH", {kIntensifier, 0}},
      {"GTSTEP", {kIntensifier, 0}},
      {"GTMODE", {kIntensifier, 0}},
      {"ONCHIP.ON", {kIntensifier, 0}},
      {"ONCHIP.FREQ", {kIntensifier, 0}},
      {"ONCHIP.PULS", {kIntensifier, 0}},
      {"DDG.STEP", {AC_SETFUNCTION_GATESTEP, 0}},
      {"DDG.INDEL", {AC_SETFUNCTION_INSERTION_DELAY, 0}},
      {"DDG.INTL", {AC_SETFUNCTION_INTELLIGATE, 0}},
      {"DDG.DELAYNS", {AC_SETFUNCTION_DDGTIMES, 0}},
      {"DDG.DELAYPS", {AC_SETFUNCTION_DDGTIMES, 0}},
      {"DDG.PWDTH", {AC_SETFUNCTION_DDGTIMES, 0}},
      // readout electronics
      {"EMCCD.GAIN.MODE", {AC_SETFUNCTION_EMCCDGAIN, 0}},
      {"EMCCD.GAIN.MODE.NAME", {AC_SETFUNCTION_EMCCDGAIN, 0}},
      {"EMCCD.GAIN.VAL", {AC_SETFUNCTION_EMCCDGAIN, 0}},
      {"EMCCD.GAIN.RANGE", {AC_SETFUNCTION_EMCCDGAIN, 0}},
      {"EMCCD.HIGH.ON", {AC_SETFUNCTION_EMCCDGAIN, 0}},
      {"HIGHCAP.MODE", {AC_SETFUNCTION_HIGHCAPACITY, 0}},
      {"VSA.VOL.VAL", {AC_SETFUNCTION_VSAMPLITUDE, 0}},
      {"VSA.VOL.NAME", {AC_SETFUNCTION_VSAMPLITUDE, 0}},
      {"HS.CUR", {AC_SETFUNCTION_HREADOUT, 0}},
      {"VS.CUR", {AC_SETFUNCTION_VREADOUT, 0}},
      {"PREAMP.GAIN.CUR", {AC_SETFUNCTION_PREAMPGAIN, 0}},
      {"CROP.MODE", {AC_SETFUNCTION_CROPMODE | AC_SETFUNCTION_EXTENDED_CROPMODE, 0}},
      // cooling
      {"TEMP.SET", {AC_SETFUNCTION_TEMPERATURE, 0}},
      {"FAN.MODE", {0, AC_FEATURES_MIDFANCONTROL}},
      // shutter
      {"SHUTTER", {0, kShutter}},
      {"SHUTTER.EX", {0, kShutter}},
      {"SHUTTER.MIN.TIME", {0, kShutter}},
      // the camera library
      {"FRAMES.LOST", {0, 0, true}},
  };
  return table;
}

std::uint32_t mask_value(D_fct& p) {
  const nlohmann::json v = property_to_json(p).value("value", nlohmann::json());
  if (v.is_number_integer()) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return 0;
}

}  // namespace

std::string unit_of(std::string_view property) {
  auto it = units().find(property);
  return it == units().end() ? std::string() : it->second;
}

CameraCapabilities capabilities_from(const std::vector<D_fct*>& properties, bool camera_up) {
  CameraCapabilities c;
  bool have_set = false, have_features = false;
  for (D_fct* p : properties) {
    if (p->name() == "SETFUNC.AVAILABLE") {
      c.set_functions = mask_value(*p);
      have_set = true;
    } else if (p->name() == "FEATURES.AVAILABLE") {
      c.features = mask_value(*p);
      have_features = true;
    } else if (p->name() == "FRAMES.LOST") {
      c.frame_count = static_cast<std::int32_t>(mask_value(*p)) >= 0;
    }
  }
  c.known = camera_up && have_set && have_features && (c.set_functions != 0 || c.features != 0);
  return c;
}

std::optional<bool> supported(std::string_view property, const CameraCapabilities& caps) {
  if (!caps.known) return std::nullopt;
  auto it = needs().find(property);
  if (it == needs().end()) return true;
  const Need& n = it->second;
  return (n.set_functions == 0 || (caps.set_functions & n.set_functions) != 0) &&
         (n.features == 0 || (caps.features & n.features) != 0) && (!n.frame_count || caps.frame_count);
}

void add_property_meta(nlohmann::json& property, const CameraCapabilities& caps) {
  const std::string name = property.value("name", std::string());
  if (std::string u = unit_of(name); !u.empty()) property["unit"] = std::move(u);
  if (std::optional<bool> s = supported(name, caps)) property["supported"] = *s;
}

}  // namespace camserver
