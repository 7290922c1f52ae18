/*
 * Turns a location's property values into one Tango state and a sentence saying why. A fixed table
 * of rules is walked from the top and the first rule that applies answers, so row order is
 * priority: a lost camera hides a drift alarm, which in turn hides acquisition. The rules read
 * values through helpers that give 0 or an empty string for a missing or mistyped value, so
 * incomplete values still produce a state.
 */
#include "state.h"

#include <algorithm>
#include <array>
#include <functional>

using nlohmann::json;

namespace camtango {

namespace {

// SDK codes of a camera that is not there (none found, USB fault, not
// initialised after a loss) and of a sensor that drifted off its set point.
constexpr std::array<long long, 3> kLostCodes = {20990, 20089, 20075};
constexpr long long kTemperatureDrift = 20040;
constexpr unsigned kOnlineBit = 1u << 3;

// Only a JSON integer counts: a floating-point 20040.0 reads as 0, just like a missing value.
long long int_of(const json& values, const char* name) {
  auto it = values.find(name);
  return it != values.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::string text_of(const json& values, const char* name) {
  auto it = values.find(name);
  return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Rule {
  Tango::DevState state;
  std::function<bool(const StateView&)> applies;
  std::function<std::string(const StateView&)> reason;
};

// Tests one bit of STS: 8 or 12 is online, 7 is not, and a missing STS reads as 0, so offline.
bool online(const StateView& v) { return (int_of(v.values, "STS") & kOnlineBit) != 0; }

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {Tango::FAULT,
       [](const StateView& v) {
         long long code = int_of(v.values, "ERROR.CODE");
         return std::find(kLostCodes.begin(), kLostCodes.end(), code) != kLostCodes.end();
       },
       [](const StateView& v) { return "camera lost: " + text_of(v.values, "ERROR.TEXT"); }},
      {Tango::OFF, [](const StateView& v) { return text_of(v.values, "CAMERA.STATUS") == "Offline"; },
       [](const StateView&) { return std::string("camera off"); }},
      {Tango::INIT,
       [](const StateView& v) {
         std::string s = text_of(v.values, "CAMERA.STATUS");
         // Not online with no status text counts as coming up, so the later "offline: ..." row
         // always has a status to quote. With no values at all the state is therefore INIT.
         return s == "Setting UP" || s == "Shutting down" || (!online(v) && s.empty());
       },
       [](const StateView& v) {
         std::string s = text_of(v.values, "CAMERA.STATUS");
         return s == "Shutting down" ? std::string("shutting down (waiting for the sensor to warm up)")
                                     : std::string("bringing the camera up");
       }},
      {Tango::ALARM, [](const StateView& v) { return int_of(v.values, "ERROR.CODE") == kTemperatureDrift; },
       [](const StateView&) { return std::string("the sensor temperature drifted away from the set point"); }},
      {Tango::ALARM,
       [](const StateView& v) { return int_of(v.values, "START") != 0 && (v.missing_triggers || !online(v)); },
       [](const StateView&) { return std::string("acquiring, but no trigger comes in"); }},
      {Tango::OFF, [](const StateView& v) { return !online(v); },
       [](const StateView& v) { return "offline: " + text_of(v.values, "CAMERA.STATUS"); }},
      {Tango::RUNNING, [](const StateView& v) { return int_of(v.values, "START") != 0; },
       [](const StateView&) { return std::string("acquiring"); }},
      {Tango::ON,
       [](const StateView& v) {
         return int_of(v.values, "cooler_on") != 0 && text_of(v.values, "temperature_status") == "Cooler is ON";
       },
       [](const StateView&) { return std::string("online, idle, cooling toward the set point"); }},
  };
  return table;
}

}  // namespace

// Must name each property the rules read; one left out would read as 0 or empty and its rule would
// quietly judge by that.
const std::vector<std::string>& state_properties() {
  static const std::vector<std::string> names = {"STS",   "CAMERA.STATUS", "ERROR.CODE",        "ERROR.TEXT",
                                                 "START", "cooler_on",     "temperature_status"};
  return names;
}

StateAnswer location_state(const StateView& v) {
  for (const Rule& r : rules())
    if (r.applies(v)) return {r.state, r.reason(v)};
  // Reached when online, not acquiring and not cooling toward the set point.
  return {Tango::ON, "online, idle"};
}

}  // namespace camtango
