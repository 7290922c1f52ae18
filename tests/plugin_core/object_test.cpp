// The camera object: property set, construction, simple operations, factory.
#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorin_fixture.h"
#include "varox/server.h"

namespace {

using quorin_test::QuorinTest;

// One expected property. The loop over kProps splits `text` into name and description, and the
// real type of the property found decides whether `lo` and `hi` are read at all.
struct PropRow {
  const char* text;  // constructor string
  const char* kind;
  // Int and float rows use element 0 only, while the iiii row uses all four. The bounds are held
  // as double so one table serves both number types, and they are cast to the property's own type
  // before comparing.
  double lo[4];
  double hi[4];
};

// It has the same value as a real bound of 0, so it only tells the reader that the row's kind has
// no bounds to check. PHOSPHORDECAY's {0}, {0}, by contrast, is compared: both its limits must be
// 0.
constexpr double N = 0;  // no bounds

// Tables A (base camera set) and B (this camera class), in construction order.
const PropRow kProps[] = {
    {"PICINBUFFER pictures in buffer ", "int_const", {N}, {N}},
    {"CAMGAIN (0 - 255)", "cam_param_int", {0}, {255}},
    {"PHOSPHORDECAY ", "cam_param_int", {0}, {0}},
    {"MCPGAIN (0 ... 9999)", "cam_param_int", {0}, {9999}},
    {"LOOPS (1 ... 256)", "cam_param_int", {1}, {999}},
    {"EXPOSURE exposure in sec", "cam_param_float", {0}, {1.0}},
    {"GTDELAY gate delay in ns(ps)", "cam_param_float", {0}, {1e11f}},
    {"GTWIDTH gate width in ns(ps)", "cam_param_float", {0}, {1e11f}},
    {"GTSTEP gate step in ns", "cam_param_float", {0}, {1.0}},
    {"GTMODE gate mode (0-5)", "cam_param_int", {0}, {5}},
    {"MCPGATE MCP gate (1-on/0-off)", "cam_param_int", {0}, {1}},
    {"SHUTTER shutter parameters", "cam_param_iiii", {0, 0, 0, 0}, {1, 5, 1000, 1000}},
    {"TEMP.SET temperature set point", "cam_param_float", {-120.0}, {50.0}},
    {"TEMP.RB temperature read back value", "float_const", {N}, {N}},
    {"TEMP.MIN min temperature", "float_const", {N}, {N}},
    {"TEMP.MAX max temperature ", "float_const", {N}, {N}},
    {"TEMP.STS cooler status", "str_const", {N}, {N}},
    {"IMGRATE time between images", "spectrum", {N}, {N}},
    {"UPDSETS time for settings update", "spectrum", {N}, {N}},
    {"DDG.STEP gate step 25ps - 25 s", "cam_param_float", {0}, {25.0}},
    {"DDG.INDEL insertion delay 0-normal 1-fast", "cam_param_int", {0}, {1}},
    {"DDG.INTL 0 - MCP gating Off 1- On, not available if DDG.INDEL=1", "cam_param_int", {0}, {1}},
    {"DDG.DELAYNS delay in ns (16ns resolution)", "cam_param_float", {0}, {2.5e10f}},
    {"DDG.DELAYPS delay in ps (25ps resolution)", "cam_param_float", {0}, {2.5e13f}},
    {"DDG.PWDTH pulse width (25ps resolution)", "cam_param_float", {0}, {2.5e13f}},
    {"N.ACCUM  number of accumulations", "cam_param_int", {0}, {1000}},
    {"TIME.ACCUM  cycle time of accumulations (sec)", "cam_param_float", {0}, {120.0}},
    {"ONCHIP.ON ON(1) OFF(0) on-chip integration", "cam_param_int", {0}, {1}},
    {"ONCHIP.FREQ frequency for on-chip integration", "cam_param_float", {5.0}, {50000.0}},
    {"ONCHIP.PULS  number of pulses integrated in on-chip integration (RO)", "int_const", {N}, {N}},
    {"HS.NUM   number of horizontal speeds", "int_const", {N}, {N}},
    {"HS.CUR   current horizontal speed", "cam_param_int", {0}, {0}},
    {"HS.VAL value of current  horizontal speed", "str_const", {N}, {N}},
    {"VS.NUM   number of vertical speeds", "int_const", {N}, {N}},
    {"VS.CUR   current vertical speed", "cam_param_int", {0}, {0}},
    {"VS.VAL value of current vertical speed", "str_const", {N}, {N}},
    {"PREAMP.GAIN.NUM   number of preamplifier gains", "int_const", {N}, {N}},
    {"PREAMP.GAIN.CUR   current preamplifier gain", "cam_param_int", {0}, {0}},
    {"PREAMP.GAIN.VAL value of current preamplifier gain", "str_const", {N}, {N}},
    {"AMP.NUM   number of output amplifiers", "int_const", {N}, {N}},
    {"AMP.CUR   current output amplifier", "cam_param_int", {0}, {0}},
    {"AMP.VAL name of current amplifier", "str_const", {N}, {N}},
    {"CROP.MODE setting on(1) off(0) crop mode if available", "cam_param_int", {0}, {1}},
    {"FAN.MODE 0-full, 1-low, 2-off", "cam_param_float", {0}, {2.0}},
    {"HIGHCAP.MODE High Capacity mode (Off-0, On-1)", "cam_param_int", {0}, {2}},
    {"CAMERA.TYPE QUORIN camera type", "str_const", {N}, {N}},
    {"COOLER.ON Cooler control 0-off, 1-on", "cam_param_int", {0}, {1}},
    {"EMCCD.GAIN.MODE EM gain mode (0,..3)", "cam_param_int", {0}, {3}},
    {"EMCCD.GAIN.MODE.NAME EM gain mode name", "str_const", {N}, {N}},
    {"EMCCD.GAIN.VAL  EMCCD gain value", "cam_param_int", {0}, {10000}},
    {"EMCCD.GAIN.RANGE EMCCD gain value range", "str_const", {N}, {N}},
    {"EMCCD.HIGH.ON  Enables/Disables access to higher EM gain levels ", "cam_param_int", {0}, {1}},
    {"VSA.VOL.VAL  amplitude of the Vertical Clock Voltage (0,1,2,3,4)", "cam_param_int", {0}, {4}},
    {"VSA.VOL.NAME  amplitude of the Vertical Clock Voltage name", "str_const", {N}, {N}},
    {"SHUTTER.EX external shutter mode (0,1,2,4,5)", "cam_param_int", {0}, {5}},
    {"SHUTTER.MIN.TIME Shutter min open/close time values", "str_const", {N}, {N}},
    {"FEATURES.AVAILABLE mask of availablke features according to SDK", "int_const", {N}, {N}},
    {"SETFUNC.AVAILABLE mask of availablke set functions according to SDK", "int_const", {N}, {N}},
};

// Without a blank, find() returns npos and substr(0, npos) yields the whole string, so a bare name
// works too. "CAMGAIN (0 - 255)" gives "CAMGAIN".
std::string first_word(const std::string& t) { return t.substr(0, t.find(' ')); }
// Skips the whole run of blanks after the name but keeps trailing ones: "N.ACCUM  number of
// accumulations" gives "number of accumulations", and "PICINBUFFER pictures in buffer " keeps its
// last blank.
std::string rest(const std::string& t) {
  auto e = t.find(' ');
  if (e == std::string::npos) return {};
  auto d = t.find_first_not_of(' ', e);
  // "PHOSPHORDECAY " has nothing but a blank after its name and gets an empty description. Calling
  // substr(npos) instead would throw.
  return d == std::string::npos ? std::string() : t.substr(d);
}

class ObjectTest : public QuorinTest {};

// Looks each row up by name and compares it with the live object. Properties of the location that
// have no row in kProps do not fail the test, so a newly added property needs its own row to be
// covered.
TEST_F(ObjectTest, EveryPropertyOfBothTablesIsRegisteredWithDescriptionKindAndBounds) {
  auto all = cam().properties();
  // Starts below the first index, so a property at position 0 passes the strict comparison.
  int last_pos = -1;
  for (const PropRow& row : kProps) {
    const std::string text = row.text;
    const std::string name = first_word(text);
    SCOPED_TRACE(name);
    D_fct* p = property(name);
    // Must be an ASSERT, because the checks that follow dereference p.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name(), name);
    EXPECT_EQ(p->description(), rest(text));
    EXPECT_STREQ(p->kind(), row.kind);
    EXPECT_EQ(p->location(), &cam());

    // Registration follows construction order.
    int pos = static_cast<int>(std::find(all.begin(), all.end(), p) - all.begin());
    // Positions must rise but need not be adjacent, so other properties may sit between two rows.
    // Two rows in swapped order, or the same name listed twice, fail here.
    EXPECT_GT(pos, last_pos);
    last_pos = pos;

    // The dynamic type picks the comparison, independently of the kind() text checked above. A
    // property of one of these three classes must be writable.
    if (auto* i = dynamic_cast<D_cam_param_int*>(p)) {
      EXPECT_EQ(i->get_min(), static_cast<int>(row.lo[0]));
      EXPECT_EQ(i->get_max(), static_cast<int>(row.hi[0]));
      EXPECT_TRUE(i->writable());
    } else if (auto* f = dynamic_cast<D_cam_param_float*>(p)) {
      // Casting the row's double to float rounds it the way a float bound is rounded, which makes
      // exact equality valid.
      EXPECT_EQ(f->get_min(), static_cast<float>(row.lo[0]));
      EXPECT_EQ(f->get_max(), static_cast<float>(row.hi[0]));
      EXPECT_TRUE(f->writable());
    } else if (auto* r = dynamic_cast<D_cam_param_iiii*>(p)) {
      IIII lo = r->get_min(), hi = r->get_max();
      // The int() casts are required because braces reject narrowing from double. The outer
      // parentheses stop the macro from taking the commas inside the braces as argument
      // separators.
      EXPECT_EQ(lo, (IIII{int(row.lo[0]), int(row.lo[1]), int(row.lo[2]), int(row.lo[3])}));
      EXPECT_EQ(hi, (IIII{int(row.hi[0]), int(row.hi[1]), int(row.hi[2]), int(row.hi[3])}));
    } else {
      // Everything else, meaning the const kinds and the spectra, must be read-only. The row's
      // bounds are ignored here.
      EXPECT_FALSE(p->writable());
    }
  }
  // The fixed set has no dynamic speed or gain properties before bring-up.
  EXPECT_EQ(property("HS0"), nullptr);
  EXPECT_EQ(property("VS0"), nullptr);
  EXPECT_EQ(property("PREAMGAIN0"), nullptr);
}

TEST_F(ObjectTest, TextsAreEmptyAndNothingIsKnownBeforeBringUp) {
  for (const char* name : {"HS.VAL", "VS.VAL", "PREAMP.GAIN.VAL", "AMP.VAL", "CAMERA.TYPE", "EMCCD.GAIN.MODE.NAME",
                           "EMCCD.GAIN.RANGE", "VSA.VOL.NAME", "SHUTTER.MIN.TIME", "TEMP.STS"}) {
    auto* s = property_as<D_cam_param_str_const>(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->value(), "") << name;
  }
  // 0 is also the value of CAMERA_QUORIN_VEGA, so a zero alone does not show that a camera was
  // identified.
  EXPECT_EQ(cam().camera_type.load(), 0);
  EXPECT_EQ(cam().caps, nullptr);
  // Each of the three tables is read at indices 0 to 31, and a null slot means no dynamic property
  // is held there.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(cam().speeds_hs_[i], nullptr);
    EXPECT_EQ(cam().speeds_vs_[i], nullptr);
    EXPECT_EQ(cam().preamp_gain_[i], nullptr);
  }
  EXPECT_FALSE(is_online());
  EXPECT_FALSE(is_up());
  // Construction talks to no camera.
  EXPECT_TRUE(sdk_names().empty()) << quorin_test::join(sdk_names());
}

TEST_F(ObjectTest, SimpleOperations) {
  EXPECT_EQ(cam().fct_code(), 801);
  EXPECT_EQ(cam().find_cameras_of_type(0), 0);
  EXPECT_EQ(cam().find_cameras_of_type(3), 0);

  // An arbitrary start value shows that the call reports success yet leaves the argument
  // untouched. A caller therefore has to initialise the variable itself.
  int model = 12345;
  EXPECT_TRUE(cam().camera_get_model(&model));
  EXPECT_EQ(model, 12345);

  // Two different depths show that the result follows bit_depth_ and is not a constant.
  cam().bit_depth_.set_value(14);
  EXPECT_EQ(cam().camera_get_ebit(), 14);
  cam().bit_depth_.set_value(16);
  EXPECT_EQ(cam().camera_get_ebit(), 16);
}

// The families every build knows, with their values, texts and codes. A family
// added to the plug-in's list comes on top of these and is checked below by its
// own row.
struct KnownFamily {
  // The plug-in's enumerator, which must equal the literal in `value`. Renumbering the families
  // therefore fails the test instead of passing unnoticed.
  int camera_type;
  // Serves both as the index into known_camera_types and as the result expected from
  // to_camera_type().
  int value;
  const char* text;
  std::vector<std::uint32_t> codes;
};
// For the first row, to_camera_type(5) and to_camera_type(18) must both return 0, and
// known_camera_types[0] must read exactly "Vegat".
const KnownFamily kKnownFamilies[] = {
    {CAMERA_QUORIN_VEGA, 0, "Vegat", {5, 18}},       {CAMERA_QUORIN_DUNE, 1, "Dune", {7, 14}},
    {CAMERA_QUORIN_KITE, 2, "Kite", {13}},           {CAMERA_QUORIN_EXA, 3, "Exa", {1}},
    {CAMERA_QUORIN_EXA_ULTRA, 4, "Exa ultra", {21}}, {CAMERA_QUORIN_NORRA, 5, "norra", {8}},
};

// The ulCameraType codes of each row of the plug-in's family list, by camera_type.
std::vector<std::vector<std::uint32_t>> listed_codes() {
  std::vector<std::vector<std::uint32_t>> rows;
// Expanded once per family. It pushes an empty row first, so a row's index stays its position in
// the list even when it has no code. A code of 0 marks an unused slot and is skipped, and
// arguments after code_b are ignored.
#define ROW_CODES(id, text, code_a, code_b, ...)                         \
  rows.push_back({});                                                    \
  for (std::uint32_t c : {std::uint32_t{code_a}, std::uint32_t{code_b}}) \
    if (c != 0) rows.back().push_back(c);
  QUORIN_FAMILIES(ROW_CODES)
#undef ROW_CODES
  return rows;
}

TEST(CameraTypeMapping, TheKnownFamiliesKeepTheirValuesTextsAndCodes) {
  // Being negative, this value is no valid index into known_camera_types.
  EXPECT_EQ(CAMERA_QUORIN_UNSUPPORTED, -1);
  for (const KnownFamily& f : kKnownFamilies) {
    EXPECT_EQ(f.camera_type, f.value) << f.text;
    EXPECT_STREQ(known_camera_types[f.value], f.text);
    for (std::uint32_t code : f.codes) EXPECT_EQ(to_camera_type(code), f.value) << "code " << code;
  }
}

// Builds the expected answer for each code from the list itself, then compares to_camera_type()
// against that table, so a family added to the list is covered without editing this test.
TEST(CameraTypeMapping, EveryListedCodeMapsToItsRowAndEveryOtherToUnsupported) {
  const auto rows = listed_codes();
  // Stops on a mismatch, since the loop below indexes known_camera_types by row number.
  ASSERT_EQ(rows.size(), std::size(known_camera_types));
  // Every code up to 64 and a little beyond the highest listed one.
  std::uint32_t highest = 0;
  for (const auto& codes : rows)
    for (std::uint32_t code : codes) highest = std::max(highest, code);
  // Caps the size of the table allocated next and keeps `highest + 8` from wrapping around.
  ASSERT_LT(highest, 1u << 20) << "a code this high is no camera type";
  // With 21 as the highest code the table has 64 entries, codes 0 to 63. With 100 it would have
  // 108, so the seven codes after the highest are checked too. Entries that no row claims stay
  // unsupported, code 0 among them.
  std::vector<int> expected(std::max<std::uint32_t>(64, highest + 8), CAMERA_QUORIN_UNSUPPORTED);
  for (std::size_t type = 0; type < rows.size(); ++type) {
    EXPECT_FALSE(rows[type].empty()) << known_camera_types[type] << " has no code";
    for (std::uint32_t code : rows[type]) {
      // An entry that is no longer unsupported was already claimed, by another row or by the same
      // one.
      EXPECT_EQ(expected[code], CAMERA_QUORIN_UNSUPPORTED) << "code " << code << " listed twice";
      expected[code] = static_cast<int>(type);
    }
  }
  for (std::uint32_t code = 0; code < expected.size(); ++code)
    EXPECT_EQ(to_camera_type(code), expected[code]) << "code " << code;
  // These have the top bit set and would turn negative if handled as a signed int, so they probe
  // the far end of the range.
  for (std::uint32_t code : {0x80000000u, 0xFFFFFFFFu}) EXPECT_EQ(to_camera_type(code), CAMERA_QUORIN_UNSUPPORTED);
}

// The four EM mode texts match the 0 to 3 bounds of EMCCD.GAIN.MODE in kProps, and the five
// amplitude texts the 0 to 4 bounds of VSA.VOL.VAL.
TEST(NameTables, Texts) {
  EXPECT_STREQ(known_emccd_modes[0], "0-255");
  EXPECT_STREQ(known_emccd_modes[1], "0-4095");
  EXPECT_STREQ(known_emccd_modes[2], "Linear");
  EXPECT_STREQ(known_emccd_modes[3], "Real EM gain");
  const char* vs[] = {"Normal", "+1", "+2", "+3", "+4"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(known_vs_amp_modes[i], vs[i]);
  const char* amps[] = {"HDR", "HS", "CONV", "EMCCD"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(known_amp_types[i], amps[i]);
}

// Values go in as text under the property name and must come out typed in new_val. All of them lie
// within the bounds in kProps; for HS.CUR, whose limits are both 0 before bring-up, 0 is the only
// such value.
TEST_F(ObjectTest, InitParamMakesTheConfiguredValuesTheRequests) {
  configure({{"EXPOSURE", "0.25"}, {"CAMGAIN", "17"}, {"SHUTTER", "1 2 30 40"}, {"TEMP.SET", "-33"},
             {"DDG.STEP", "1.5"}, {"HS.CUR", "0"}, {"SHUTTER.EX", "2"}, {"EMCCD.GAIN.VAL", "300"},
             {"N.ACCUM", "7"}, {"FAN.MODE", "1"}});
  cam().init_param();
  // Exact float comparison works because 0.25, like 1.5 and -33 below, has an exact binary form.
  EXPECT_EQ(cam().exposure_.new_val.load(), 0.25f);
  EXPECT_EQ(cam().gain_.new_val.load(), 17);
  EXPECT_EQ(cam().shutter_.new_val.load(), (IIII{1, 2, 30, 40}));
  EXPECT_EQ(cam().temp_set_.new_val.load(), -33.0f);
  EXPECT_EQ(cam().ddg_gate_step_.new_val.load(), 1.5f);
  EXPECT_EQ(cam().shutterex_.new_val.load(), 2);
  EXPECT_EQ(cam().emccd_gain_.new_val.load(), 300);
  EXPECT_EQ(cam().n_accumulations_.new_val.load(), 7);
  EXPECT_EQ(cam().fan_mode_.new_val.load(), 1.0f);
}

// Fills one slot in each table by hand, in place of bring-up, then empties the tables one at a
// time. The slots used are 0, 3 and 31, so removal has to cope with null slots around the filled
// one.
TEST_F(ObjectTest, DynamicPropertiesAreRemovedFromTheLocationAndTheTable) {
  // Constructing with the location registers the property there, which is why the lookup by name
  // finds it below. The test never deletes these objects; the remove calls take care of them.
  auto* hs = new D_cam_param_float_const("HS0 Horizontal speed MHz 0", &cam());
  auto* vs = new D_cam_param_float_const("VS3 Vertical speed us/pix 3", &cam());
  auto* pg = new D_cam_param_float_const("PREAMGAIN31 preamplifier gain 31", &cam());
  cam().speeds_hs_[0] = hs;
  cam().speeds_vs_[3] = vs;
  cam().preamp_gain_[31] = pg;
  ASSERT_EQ(property("HS0"), hs);

  cam().remove_hs_prop();
  EXPECT_EQ(property("HS0"), nullptr);
  EXPECT_EQ(cam().speeds_hs_[0], nullptr);
  EXPECT_EQ(property("VS3"), vs);  // the other tables stay

  cam().remove_vs_prop();
  EXPECT_EQ(property("VS3"), nullptr);
  EXPECT_EQ(cam().speeds_vs_[3], nullptr);

  // Index 31 is the last slot looked at in these tables, so a removal loop that ends one short
  // would leave this property behind.
  cam().remove_preamp_gain_prop();
  EXPECT_EQ(property("PREAMGAIN31"), nullptr);
  EXPECT_EQ(cam().preamp_gain_[31], nullptr);
  cam().remove_preamp_gain_prop();  // a second removal finds nothing
}

// With caps still null, the destructor has to get through its release step without a record. The
// last captured line must still carry the location's name, so the name has to outlive the final
// print.
TEST_F(ObjectTest, DestructionPrintsTheBaseLineOnceAndReleasesANullRecord) {
  ASSERT_EQ(cam().caps, nullptr);
  destroy_location();
  EXPECT_EQ(printed_count("~bcam() called"), 1u);
  auto all = capture().lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "CAM1");
}

// Finds the factory by symbol name at run time, as a host would, and checks that codes other than
// 801 yield null.
TEST(Factory, CreatesTheCameraForItsFunctionCodeOnly) {
  // A null path gives a handle to the running program itself, and dlsym() on it also searches the
  // libraries loaded with it at start-up. The lookup uses the plain name, so the factory must be
  // exported unmangled.
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  auto create = reinterpret_cast<varox_create_location_fn>(dlsym(self, "varox_create_location"));
  ASSERT_NE(create, nullptr) << "the library exports no factory";
  EXPECT_EQ(create(800), nullptr);
  EXPECT_EQ(create(0), nullptr);
  EqFct* loc = create(801);
  ASSERT_NE(loc, nullptr);
  EXPECT_NE(dynamic_cast<EqFctQuorin*>(loc), nullptr);
  EXPECT_EQ(loc->fct_code(), 801);
  // The caller owns the object the factory returns. It is deleted through the EqFct base pointer,
  // which relies on a virtual destructor.
  delete loc;
  dlclose(self);
}

}  // namespace
