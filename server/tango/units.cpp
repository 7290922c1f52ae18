#include "units.h"

#include <map>

namespace camtango {

std::string unit_of(const std::string& property) {
  static const std::map<std::string, std::string> units = {
      {"EXPOSURE", "s"},     {"TIME.ACCUM", "s"},    {"TEMP.SET", "degC"},  {"TEMP.RB", "degC"},
      {"TEMP.MIN", "degC"},  {"TEMP.MAX", "degC"},   {"IMAGE.RATE", "Hz"},  {"ONCHIP.FREQ", "Hz"},
      {"GTDELAY", "ns"},     {"GTWIDTH", "ns"},      {"GTSTEP", "ns"},      {"DDG.DELAYNS", "ns"},
      {"DDG.DELAYPS", "ps"}, {"DDG.PWDTH", "ps"},    {"IMGSENDTIME", "ms"}, {"IMGRATE", "ms"},
      {"UPDSETS", "ms"},     {"MAX.WIDTH", "px"},    {"MAX.HEIGHT", "px"},  {"BIT.DEPTH", "bit"},
      {"PIXEL.COUNT", "px"},
  };
  auto it = units.find(property);
  return it == units.end() ? std::string() : it->second;
}

}  // namespace camtango
