// Attribute names, value conversion and the state of a location as the Tango
// device shows them.
#include <gtest/gtest.h>

#include "kinds.h"
#include "names.h"
#include "state.h"
#include "varox/config.h"

using nlohmann::json;

namespace {

// The cases fix two steps. Dots, dashes and spaces become underscores, then a result that does not
// begin with a letter gets "P_" in front. So ".X" turns into "_X" and then "P__X", and an empty
// name is left with the prefix alone.
TEST(AttributeNames, PropertyNamesBecomeTangoNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"EXPOSURE", "EXPOSURE"},   {"TEMP.RB", "TEMP_RB"},         {"EMCCD.GAIN.VAL", "EMCCD_GAIN_VAL"},
      {"HS0", "HS0"},             {"2ND", "P_2ND"},               {".X", "P__X"},
      {"A-B C", "A_B_C"},         {"", "P_"},
  };
  for (const auto& [property, attribute] : cases) EXPECT_EQ(camtango::attribute_name(property), attribute) << property;
}

// The map remembers what it handed out, so the order of these requests matters: each suffix
// depends on the names already taken.
TEST(AttributeNames, CollisionsGetASuffixWithoutRegardToCase) {
  // These names are taken from the start, so a property that matches one in any case gets a
  // suffix.
  camtango::NameMap m({"State", "Status", "IMAGE"});
  EXPECT_EQ(m.attribute_of("TEMP.RB"), "TEMP_RB");
  EXPECT_EQ(m.attribute_of("TEMP_RB"), "TEMP_RB_2");
  // Becomes "temp_rb", which clashes with TEMP_RB when case is ignored; _2 is taken too, so it
  // gets _3. The property's own lower case is kept.
  EXPECT_EQ(m.attribute_of("temp.rb"), "temp_rb_3");
  EXPECT_EQ(m.attribute_of("STATE"), "STATE_2");   // the device's own attribute keeps its name
  EXPECT_EQ(m.attribute_of("image"), "image_2");
  EXPECT_EQ(m.attribute_of("TEMP.RB"), "TEMP_RB");  // stable on a second request
  // The reverse lookup ignores case as well, yet returns the property name as it was first given.
  EXPECT_EQ(m.property_of("temp_rb"), "TEMP.RB");
  // Property TEMP_RB owns the suffixed attribute, because TEMP.RB claimed the plain name first.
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
  // Both the JSON type and the range count: 4294967296 is 2 to the power 32, one more than 32 bits
  // can hold, and the text "7" is not converted to a number. A status word may not be negative. A
  // kind the mapping does not know is still accepted.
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
    // Value and reason are new for each case, so a reason left by an earlier refusal cannot
    // satisfy the check below.
    camtango::AttrValue v;
    std::string why;
    EXPECT_EQ(v.assign(camtango::shape_for_kind(c.kind), c.value, &why), c.fits) << c.kind << " " << c.value.dump();
    if (!c.fits) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(AttributeValues, BoundsAsTangoTexts) {
  EXPECT_EQ(camtango::bound_text(json(512)), "512");
  // A whole number held as floating point loses its decimals; null and text give an empty bound.
  EXPECT_EQ(camtango::bound_text(json(-120.0)), "-120");
  EXPECT_EQ(camtango::bound_text(json(0.05)), "0.05");
  EXPECT_EQ(camtango::bound_text(json(nullptr)), "");
  EXPECT_EQ(camtango::bound_text(json("x")), "");
}

// Builds the property set the state is derived from. The defaults describe a cooler that is off,
// so only the cooling cases need to name the last two arguments.
json values(unsigned sts, const char* camera_status, int error_code, int start, int cooler = 0,
            const char* temp_sts = "Cooler is OFF") {
  return json{{"STS", sts},         {"CAMERA.STATUS", camera_status}, {"ERROR.CODE", error_code},
              {"ERROR.TEXT", "txt"}, {"START", start},                {"COOLER.ON", cooler},
              {"TEMP.STS", temp_sts}};
}

TEST(LocationState, StateFollowsThePropertiesInPrecedence) {
  // Values for STS: 8 has the online bit set, 0 has it clear.
  constexpr unsigned on = 8, off = 0;
  struct Case {
    const char* what;
    json values;
    bool missing_triggers;
    Tango::DevState state;
  };
  // Several rows meet two conditions at once to fix which one wins. A fault code beats "Setting
  // UP" (20089 gives FAULT, not INIT), and a running acquisition beats cooling, which gives INIT
  // only while START is 0. Missing triggers raise ALARM only while START is 1. With START 1 and
  // status "Online", a cleared online bit gives ALARM even without the trigger flag.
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
      {"cooling, idle", values(on, "Online", 20002, 0, 1, "Cooler is ON"), false, Tango::INIT},
      {"cooling, acquiring", values(on, "Online", 20002, 1, 1, "Cooler is ON"), false, Tango::RUNNING},
      {"stabilised", values(on, "Online", 20002, 0, 1, "Cooler Stabilised at target Temperature"), false, Tango::ON},
  };
  for (const Case& c : cases) {
    camtango::StateView v{c.values, c.missing_triggers};
    camtango::StateAnswer a = camtango::location_state(v);
    EXPECT_EQ(a.state, c.state) << c.what << ": " << a.reason;
    // Every state must come with a reason, the normal ON and RUNNING included.
    EXPECT_FALSE(a.reason.empty()) << c.what;
  }
}

}  // namespace

namespace {

TEST(Configuration, TangoDeviceIsASettingOfTheLocationNotAProperty) {
  namespace cfg = varox::config;
  cfg::File f = cfg::parse_text("[CAM1]\nfct_code = 801\ntango_device = lab/camera/cam1\nEXPOSURE = 0.1\n", "c.conf");
  // Must stop the test here on failure, since the next statement indexes the first location.
  ASSERT_EQ(f.locations.size(), 1u);
  const cfg::Location& l = f.locations[0];
  ASSERT_EQ(l.settings.count("tango_device"), 1u);
  EXPECT_EQ(l.settings.at("tango_device").value, "lab/camera/cam1");
  // Counted from 1 with the section header included: header 1, fct_code 2, tango_device 3.
  EXPECT_EQ(l.settings.at("tango_device").line, 3);
  // Only EXPOSURE is left as an entry, so neither fct_code nor tango_device is treated as a
  // property.
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].name, "EXPOSURE");

  // Giving the setting twice is an error; the second value does not replace the first.
  EXPECT_THROW(cfg::parse_text("[C]\nfct_code = 801\ntango_device = a/b/c\ntango_device = a/b/d\n", "d.conf"),
               cfg::ConfigError);
  // The same setting placed ahead of fct_code is refused, because fct_code has to open the
  // section.
  EXPECT_THROW(cfg::parse_text("[C]\ntango_device = a/b/c\nfct_code = 801\n", "e.conf"), cfg::ConfigError);
}

}  // namespace
