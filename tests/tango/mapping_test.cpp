// Attribute names, value conversion and the state of a location as the Tango
// device shows them.
#include <gtest/gtest.h>

#include "kinds.h"
#include "names.h"
#include "quality.h"
#include "state.h"
#include "units.h"
#include "varox/config.h"
#include "write_outcome.h"

using nlohmann::json;

namespace {

// Dots, dashes and spaces each become an underscore. A result that is empty or starts with a digit
// or an underscore then gets "P_" in front, so ".X" turns into "_X" first and "P__X" after that.
TEST(AttributeNames, PropertyNamesBecomeTangoNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"EXPOSURE", "EXPOSURE"},   {"TEMP.RB", "TEMP_RB"},         {"EMCCD.GAIN.VAL", "EMCCD_GAIN_VAL"},
      {"HS0", "HS0"},             {"2ND", "P_2ND"},               {".X", "P__X"},
      {"A-B C", "A_B_C"},         {"", "P_"},
  };
  for (const auto& [property, attribute] : cases) EXPECT_EQ(camtango::attribute_name(property), attribute) << property;
}

TEST(AttributeNames, CollisionsGetASuffixWithoutRegardToCase) {
  // The map remembers each name it hands out, so the order of the requests below decides the
  // suffixes: TEMP.RB comes first and gets the plain name, TEMP_RB gets _2, and temp.rb, which
  // differs only in case, gets _3 in its own lower-case spelling. Moving a line changes the
  // expected names.
  camtango::NameMap m({"State", "Status", "IMAGE"});
  EXPECT_EQ(m.attribute_of("TEMP.RB"), "TEMP_RB");
  EXPECT_EQ(m.attribute_of("TEMP_RB"), "TEMP_RB_2");
  EXPECT_EQ(m.attribute_of("temp.rb"), "temp_rb_3");
  EXPECT_EQ(m.attribute_of("STATE"), "STATE_2");   // the device's own attribute keeps its name
  EXPECT_EQ(m.attribute_of("image"), "image_2");
  EXPECT_EQ(m.attribute_of("TEMP.RB"), "TEMP_RB");  // stable on a second request
  // The way back goes by attribute name and ignores case too. TEMP_RB_2 leads to the property
  // TEMP_RB, while temp_rb leads to TEMP.RB, the property that got the plain name.
  EXPECT_EQ(m.property_of("temp_rb"), "TEMP.RB");
  EXPECT_EQ(m.property_of("TEMP_RB_2"), "TEMP_RB");
  EXPECT_EQ(m.property_of("State"), "");  // not a property
  EXPECT_EQ(m.property_of("NOPE"), "");
}

TEST(AttributeValues, ValuesThatDoNotFitTheAttributeAreRefused) {
  struct Case {
    const char* kind;
    json value;
    bool fits;
  };
  // Types are not converted into each other: the text "7" is no int and the number 3 is no string.
  // A kind without a shape of its own is not refused but falls back to text.
  const Case cases[] = {
      {"int", 7, true},
      {"int", 4294967296LL, false},        // beyond 32 bits
      {"int", "7", false},
      {"cam_param_float", 0.05, true},
      {"cam_param_float", nullptr, true},  // a float that is not finite comes as null: NaN
      {"string", "text", true},
      {"string", 3, false},
      {"cam_param_iiii", json::array({1, 0, 10, 10}), true},
      {"cam_param_iiii", json::array({1, 0, 10, 10, 5}), false},  // longer than the record
      {"cam_param_iiii", json::array({1, "x", 10, 10}), false},
      {"sts", 8, true},
      {"sts", -1, false},
      {"some_new_kind", json::object({{"a", 1}}), true},  // shown as JSON text
  };
  for (const Case& c : cases) {
    // Both are new for each row, so a reason left by an earlier refusal cannot satisfy the check
    // for a non-empty text below.
    camtango::AttrValue v;
    std::string why;
    EXPECT_EQ(v.assign(camtango::shape_for_kind(c.kind), c.value, &why), c.fits) << c.kind << " " << c.value.dump();
    if (!c.fits) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(AttributeValues, BoundsAsTangoTexts) {
  // Numbers come out without trailing zeros, so -120.0 gives "-120". Null and non-numbers give an
  // empty text, not their JSON spelling.
  EXPECT_EQ(camtango::bound_text(json(512)), "512");
  EXPECT_EQ(camtango::bound_text(json(-120.0)), "-120");
  EXPECT_EQ(camtango::bound_text(json(0.05)), "0.05");
  EXPECT_EQ(camtango::bound_text(json(nullptr)), "");
  EXPECT_EQ(camtango::bound_text(json("x")), "");
}

// Builds the set of location properties that a state row starts from. The cooler arguments default
// to off, so only the rows about cooling name them.
json values(unsigned sts, const char* camera_status, int error_code, int start, int cooler = 0,
            const char* temp_sts = "Cooler is OFF") {
  // Each inner pair starts with a string, which makes nlohmann::json build an object here and not
  // an array of arrays.
  return json{{"STS", sts},
              {"CAMERA.STATUS", camera_status},
              {"ERROR.CODE", error_code},
              {"ERROR.TEXT", "txt"},
              {"START", start},
              {"cooler_on", cooler},
              {"temperature_status", temp_sts}};
}

TEST(LocationState, StateFollowsThePropertiesInPrecedence) {
  constexpr unsigned on = 8, off = 0;
  struct Case {
    const char* what;
    json values;
    bool missing_triggers;
    Tango::DevState state;
  };
  // Rows that differ in one value fix the precedence. "Setting UP" with code 20002 is INIT, but
  // with 20089 it is FAULT, so a fault outranks the bring-up. "Shutting down" is INIT although the
  // location is still online. Missing triggers raise ALARM only while START is 1; with START 0 the
  // same flag leaves the state ON.
  const Case cases[] = {
      {"idle", values(on, "Online", 20002, 0), false, Tango::ON},
      {"acquiring", values(on, "Online", 20002, 1), false, Tango::RUNNING},
      {"before bring-up", values(off, "", 0, 1), false, Tango::INIT},
      {"bringing up", values(off, "Setting UP", 20002, 1), false, Tango::INIT},
      {"shutting down", values(on, "Shutting down", 20002, 0), false, Tango::INIT},
      {"switched off", values(off, "Offline", 20002, 0), false, Tango::OFF},
      {"camera gone", values(off, "Online", 20990, 1), false, Tango::FAULT},
      {"USB fault while bringing up", values(off, "Setting UP", 20089, 1), false, Tango::FAULT},
      {"camera gone, location still online", values(on, "Online", 20990, 1), false, Tango::FAULT},
      {"back but not initialised again", values(on, "Online", 20075, 1), false, Tango::FAULT},
      {"temperature drift", values(on, "Online", 20040, 1), false, Tango::ALARM},
      {"no triggers", values(on, "Online", 20002, 1), true, Tango::ALARM},
      {"no triggers, location offline", values(off, "Online", 20002, 1), false, Tango::ALARM},
      {"missing triggers while stopped", values(on, "Online", 20002, 0), true, Tango::ON},
      {"cooling, idle", values(on, "Online", 20002, 0, 1, "Cooler is ON"), false, Tango::ON},
      {"cooling, acquiring", values(on, "Online", 20002, 1, 1, "Cooler is ON"), false, Tango::RUNNING},
      {"stabilised", values(on, "Online", 20002, 0, 1, "Cooler Stabilised at target Temperature"), false, Tango::ON},
  };
  for (const Case& c : cases) {
    camtango::StateView v{c.values, c.missing_triggers};
    camtango::StateAnswer a = camtango::location_state(v);
    EXPECT_EQ(a.state, c.state) << c.what << ": " << a.reason;
    EXPECT_FALSE(a.reason.empty()) << c.what;
  }
  // An idle camera that still cools is ON; the reason says that it cools.
  camtango::StateView cooling{values(on, "Online", 20002, 0, 1, "Cooler is ON"), false};
  // The status text passed in, "Cooler is ON", does not contain "cooling", so the word must come
  // from the rule itself and not from a copied status.
  EXPECT_NE(camtango::location_state(cooling).reason.find("cooling"), std::string::npos);
}

TEST(AttributeQuality, InvalidWithoutTheFeatureAndTemperatureFromTheCameraLimits) {
  const json limits = {
      {"cooler_on", 1}, {"ERROR.CODE", 20002}, {"temperature_min_c", -40.0}, {"temperature_max_c", 20.0}};
  // Works on a copy of the limits and replaces only the keys given, so a row states just its
  // difference and the other rows keep the original set.
  auto with = [&](json changes) {
    json v = limits;
    for (auto& [k, x] : changes.items()) v[k] = x;
    return v;
  };
  struct Case {
    const char* what;
    const char* property;
    json prop;
    json values;
    Tango::AttrQuality quality;
  };
  // The order of the checks shows where two could apply. A missing feature wins over the range:
  // 24.0 lies above 20.0, yet the row expects INVALID and not WARNING. A null reading is INVALID
  // even with the cooler off. With the cooler off, neither the range nor code 20040 counts. The
  // edge belongs to the range, so 20.0 is VALID and 21.5 is WARNING. Limits of 0.0 and 0.0 mean no
  // range, and an absent "supported" key does not invalidate the value.
  const Case cases[] = {
      {"a feature the camera lacks",
       "MCPGAIN",
       {{"value", 0}, {"supported", false}},
       json::object(),
       Tango::ATTR_INVALID},
      {"a feature the camera has", "MCPGAIN", {{"value", 0}, {"supported", true}}, json::object(), Tango::ATTR_VALID},
      {"support not known yet", "MCPGAIN", {{"value", 0}}, json::object(), Tango::ATTR_VALID},
      {"temperature inside the range", "temperature_c", {{"value", -25.0}}, limits, Tango::ATTR_VALID},
      {"at the range's edge", "temperature_c", {{"value", 20.0}}, limits, Tango::ATTR_VALID},
      {"warmer than the range", "temperature_c", {{"value", 21.5}}, limits, Tango::ATTR_WARNING},
      {"colder than the range", "temperature_c", {{"value", -41.0}}, limits, Tango::ATTR_WARNING},
      {"drifted off the set point",
       "temperature_c",
       {{"value", -25.0}},
       with({{"ERROR.CODE", 20040}}),
       Tango::ATTR_ALARM},
      {"cooler off: nothing to hold",
       "temperature_c",
       {{"value", 24.0}},
       with({{"cooler_on", 0}, {"ERROR.CODE", 20040}}),
       Tango::ATTR_VALID},
      {"no range from the camera",
       "temperature_c",
       {{"value", 24.0}},
       with({{"temperature_min_c", 0.0}, {"temperature_max_c", 0.0}}),
       Tango::ATTR_VALID},
      {"no reading yet", "temperature_c", {{"value", nullptr}}, limits, Tango::ATTR_INVALID},
      {"no reading yet, cooler off",
       "temperature_c",
       {{"value", nullptr}},
       with({{"cooler_on", 0}}),
       Tango::ATTR_INVALID},
      {"a lacking temperature sensor",
       "temperature_c",
       {{"value", 24.0}, {"supported", false}},
       limits,
       Tango::ATTR_INVALID},
      {"limits concern the temperature only", "exposure_s", {{"value", 600.0}}, limits, Tango::ATTR_VALID},
  };
  for (const Case& c : cases) EXPECT_EQ(camtango::property_quality(c.property, c.prop, c.values), c.quality) << c.what;
}

// Text and flags have defaults because only the line events below carry them. Those events pass an
// empty property name, so a line is tied to an answer only by its place in the sequence.
varox::ChangeEvent change(varox::ChangeKind kind, const char* property, const char* text = "", unsigned flags = 0) {
  varox::ChangeEvent e;
  e.kind = kind;
  e.property = property;
  e.text = text;
  e.flags = flags;
  return e;
}

TEST(WriteOutcome, TheCameraAnswerOfTheWrittenPropertyWithItsReason) {
  using K = varox::ChangeKind;
  const unsigned changelog = camtango::kChangeLogLine;
  struct Case {
    const char* what;
    const char* watched;
    std::vector<varox::ChangeEvent> events;
    camtango::Outcome outcome;
    std::string reason;
  };
  // In the second row the change log line stands between the camera's line and the withdrawal. Its
  // flag keeps it from becoming the reason; simply taking the last line before the answer would
  // report the wrong text.
  const Case cases[] = {
      {"put in force",
       "HIGHCAP.MODE",
       {change(K::write, "HIGHCAP.MODE"), change(K::in_force, "HIGHCAP.MODE")},
       camtango::Outcome::in_force,
       ""},
      {"withdrawn with the camera's line",
       "HIGHCAP.MODE",
       {change(K::write, "HIGHCAP.MODE"), change(K::line, "", "set_high_capacity_mode(): Failed: Acquiring"),
        change(K::line, "", "HIGHCAP.MODE changed from 0 to 1 by tango@x", changelog),
        change(K::withdrawn, "HIGHCAP.MODE")},
       camtango::Outcome::withdrawn,
       "set_high_capacity_mode(): Failed: Acquiring"},
      {"another property's answers do not count",
       "MCPGAIN",
       {change(K::in_force, "EXPOSURE"), change(K::withdrawn, "TEMP.SET")},
       camtango::Outcome::pending,
       ""},
      {"the first answer holds",
       "MCPGAIN",
       {change(K::in_force, "MCPGAIN"), change(K::withdrawn, "MCPGAIN")},
       camtango::Outcome::in_force,
       ""},
      {"withdrawn without a line", "MCPGAIN", {change(K::withdrawn, "MCPGAIN")}, camtango::Outcome::withdrawn, ""},
  };
  for (const Case& c : cases) {
    // A watch keeps its first answer, so each row needs a new one, fed in the listed order:
    // in_force followed by withdrawn stays in_force.
    camtango::OutcomeWatch w(c.watched);
    for (const auto& e : c.events) w.see(e);
    EXPECT_EQ(w.outcome(), c.outcome) << c.what;
    EXPECT_EQ(w.reason(), c.reason) << c.what;
  }
}

TEST(AttributeDisplay, FormatsShowTheValueAndCriteriaMatchThem) {
  // By the unit: a 1 ms exposure (seconds) shows as such, not as 0.00.
  const camtango::FloatDisplay exposure = camtango::float_display_of("s");
  char text[64];
  // The format is a run-time string that the compiler cannot check against the argument, so it
  // must hold exactly one conversion for a double.
  std::snprintf(text, sizeof text, exposure.format.c_str(), 0.001);
  EXPECT_STREQ(text, "0.001000");
  // The change criterion equals one step of the last digit shown: six decimals go with 1e-06.
  // Change the format and the criterion together.
  EXPECT_EQ(exposure.abs_change, "1e-06");
  const camtango::FloatDisplay temp = camtango::float_display_of("degC");
  std::snprintf(text, sizeof text, temp.format.c_str(), -24.987);
  EXPECT_STREQ(text, "-24.99");
  // Without a known unit no absolute step makes sense for every size of value, so a relative
  // criterion takes its place.
  const camtango::FloatDisplay other = camtango::float_display_of("");
  EXPECT_TRUE(other.abs_change.empty());
  EXPECT_FALSE(other.rel_change.empty());  // every attribute has a criterion: equal values send nothing
}

}  // namespace

namespace {

TEST(Configuration, TangoDeviceIsASettingOfTheLocationNotAProperty) {
  namespace cfg = varox::config;
  cfg::File f = cfg::parse_text("[CAM1]\nfct_code = 801\ntango_device = lab/camera/cam1\nEXPOSURE = 0.1\n", "c.conf");
  // Asserted, not just expected, because the next line indexes the vector; the count of
  // tango_device below guards the calls of at() in the same way.
  ASSERT_EQ(f.locations.size(), 1u);
  const cfg::Location& l = f.locations[0];
  ASSERT_EQ(l.settings.count("tango_device"), 1u);
  EXPECT_EQ(l.settings.at("tango_device").value, "lab/camera/cam1");
  // Lines count from 1 and include the section header: [CAM1] is 1, fct_code is 2, tango_device is
  // 3.
  EXPECT_EQ(l.settings.at("tango_device").line, 3);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].name, "EXPOSURE");

  // A repeated setting is an error; the later value does not replace the earlier one.
  EXPECT_THROW(cfg::parse_text("[C]\nfct_code = 801\ntango_device = a/b/c\ntango_device = a/b/d\n", "d.conf"),
               cfg::ConfigError);
  // The same two settings parse in the first text above, where fct_code leads the section; here
  // only their order is wrong.
  EXPECT_THROW(cfg::parse_text("[C]\ntango_device = a/b/c\nfct_code = 801\n", "e.conf"), cfg::ConfigError);
}

}  // namespace
