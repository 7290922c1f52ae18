// Camera selection and bring-up on the simulated cameras.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "quorin_fixture.h"

namespace {

using qcamsim::Family;
using quorin_test::join;
using quorin_test::QuorinTest;

// Every expected item occurs in `got`, in this order (other items may lie between).
::testing::AssertionResult in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Position in `got` just after the last match. Each search starts here, so a line expected twice
  // needs two separate occurrences: `got` {a, b} fails `want` {a, a}.
  std::size_t at = 0;
  for (const auto& w : want) {
    auto it = std::find(got.begin() + static_cast<long>(at), got.end(), w);
    if (it == got.end())
      return ::testing::AssertionFailure() << "missing (in order): \"" << w << "\"\n--- got:\n" << join(got);
    at = static_cast<std::size_t>(it - got.begin()) + 1;
  }
  return ::testing::AssertionSuccess();
}

// Formats one number the way the plug-in prints it, so expected lines match character for
// character. `f` must hold exactly one conversion for a double; snprintf cuts text beyond 79
// characters.
std::string fmt(const char* f, double v) {
  char b[80];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

class BringUpTest : public QuorinTest {
 public:
  // Public because the setup functions in the FailCase table are not members of the fixture and
  // receive it as a plain reference.
  void set_config(const std::string& name, const std::string& text) { configure(name, text); }

 protected:
  // The configuration a site would write for one camera.
  void configure_site(const char* id = "0") {
    // INIT.PATH carries its own quotes because the value is configuration text. The SDK later
    // receives the path without them, as the check on the arguments of Initialize shows.
    configure({{"CAMERA.ID", id}, {"INIT.PATH", "\"/opt/camera/etc\""}, {"TEMP.SET", "-20"}, {"EXPOSURE", "0.05"}});
  }
  // Index of the first call of `fn` in the log, -1 when absent.
  static int first_call(const std::vector<std::string>& names, const std::string& fn, int from = 0) {
    // Callers must rule out -1 before they use the result as an offset into `names`. `from` lets a
    // search resume after an earlier hit.
    for (int i = from; i < static_cast<int>(names.size()); ++i)
      if (names[i] == fn) return i;
    return -1;
  }
  // The state shared by bring-ups that stop in camera selection or initialisation: neither status
  // bit is set, the status text stays at "Setting UP" and the failure line is the last one
  // printed. Call it after the run; `text` is the part after "Error: ".
  void expect_init_failed(const std::string& text) {
    EXPECT_FALSE(is_online());
    EXPECT_FALSE(is_up());
    EXPECT_EQ(cam().camera_status_text(), "Setting UP");
    // Guards lines().back() below, which is undefined on an empty vector. The ASSERT leaves this
    // helper, not the calling test.
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back(), "online(): Failed to init camera: Error: " + text);
    EXPECT_EQ(cam().error_code_.value(), cam().sdk_ret.load());
    // The speed lists are built after initialisation, so HS0 shows whether the sequence really
    // stopped there.
    EXPECT_EQ(property("HS0"), nullptr);
  }
};

// ---- each family from its configuration ------------------------------------

// A simulated family with the plug-in's camera type of the code its model
// reports and that type's "CAMERA.TYPE" text.
struct FamilyCase {
  Family family;
  int camera_type;
  const char* type_text;
};

// Derives the expected type from the code the simulated model reports, through the plug-in's own
// to_camera_type(). A negative result must not index known_camera_types, hence the test on `type`.
FamilyCase family_case(Family f) {
  const int type = to_camera_type(qcamsim::family_model(f).caps.ulCameraType);
  return {f, type, type >= 0 ? known_camera_types[type] : ""};
}

// A family without a plug-in type is kept in the list, so it shows up as a failing test instead of
// being silently left out.
std::vector<FamilyCase> every_family() {
  std::vector<FamilyCase> cases;
  for (Family f : qcamsim::families()) cases.push_back(family_case(f));
  return cases;
}

// GoogleTest finds this by argument-dependent lookup and prints the family's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << qcamsim::family_name(c.family); }

// The lines of the bring-up sequence, in order.
std::vector<std::string> sequence_lines(const FamilyCase& fc, const qcamsim::Model& m) {
  // The serial number 4242 and the index 0 are fixed here and must agree with the camera and the
  // CAMERA.ID that the test sets up. Later entries depend on the model's tables, so a change to a
  // simulated model changes the expectation with it.
  std::vector<std::string> want = {
      "online() g_sts() 0, up 0",
      "camera_select(): Number of cameras: 1",
      "camera_select(): Connected to the camera with serial number: 4242",
      "camera_init(): Camera selected: 0 ",
      "camera_init(): BIG endien architecture, will swap data for the image collector",
      "camera_init(): Camera type found " + std::to_string(fc.camera_type) + " (" + fc.type_text + ")",
      "camera_init(): ----------- camera capabilities --------",
      "camera_init(): ----------------------------------------",
      "Number of HS speeds: " + std::to_string(m.hs_speeds[0].size()),
      "--- They are ----",
  };
  for (std::size_t i = 0; i < m.hs_speeds[0].size(); ++i)
    want.push_back("[" + std::to_string(i) + "]  " + fmt("%.3f MHz", m.hs_speeds[0][i]));
  want.push_back("Number of VS speeds: " + std::to_string(m.vs_speeds.size()));
  want.push_back("--- They are ----");
  for (std::size_t i = 0; i < m.vs_speeds.size(); ++i)
    want.push_back("[" + std::to_string(i) + "]  " + fmt("%f usec/pxl", m.vs_speeds[i]));
  want.push_back("Number of PreAmp gains: " + std::to_string(m.preamp_gains.size()));
  // The leading space sets this heading apart from the two before it, and the gain lines below end
  // in a space. in_order() compares whole lines, so both must stay.
  want.push_back(" --- They are ----");
  for (std::size_t i = 0; i < m.preamp_gains.size(); ++i)
    want.push_back("[" + std::to_string(i) + "]  " + fmt("%f ", m.preamp_gains[i]));
  // hs_speeds holds one speed list per amplifier: its outer size is the amplifier count, while the
  // speeds listed above come from the first amplifier's list.
  want.push_back("Number of amplifiears ON: " + std::to_string(m.hs_speeds.size()));
  return want;
}

class FamilyBringUp : public BringUpTest, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  // Compares the published properties with the simulated model after bring-up. The exposure,
  // shutter and set point come from the test's configuration, so this helper fits only a test that
  // configures EXPOSURE 0.05 and SHUTTER 1 0 0 0.
  void expect_sensor_description(const qcamsim::Model& m) {
    EXPECT_EQ(cam().model_.value(), m.head_model);
    EXPECT_EQ(cam().max_width_.value(), m.width);
    EXPECT_EQ(cam().max_height_.value(), m.height);
    EXPECT_EQ(cam().bit_depth_.value(), m.bit_depth);
    EXPECT_EQ(cam().bit_depth.load(), m.bit_depth);
    // The mask has the low bit_depth bits set: 16 bits give 65535. Shifting a 32-bit value by 32
    // is undefined, so that depth is handled apart and expects all bits set, which is -1 as an
    // int.
    EXPECT_EQ(cam().pixel_bit_mask.load(), m.bit_depth >= 32 ? -1 : static_cast<int>((1u << m.bit_depth) - 1u));
    EXPECT_EQ(cam().temp_min_.value(), static_cast<float>(m.temp_min));
    EXPECT_EQ(cam().temp_max_.value(), static_cast<float>(m.temp_max));
    EXPECT_EQ(cam().exposure_.get_max(), 600.0f);
    EXPECT_EQ(cam().shutter_.value(), (IIII{1, 0, 0, 0}));
    // The first exposure sent to the camera must already be the configured one. at(0) throws, and
    // so fails the test, when no call was recorded.
    EXPECT_EQ(sdk_calls_of("SetExposureTime").at(0).args, std::vector<std::string>{"0.05"});
    EXPECT_EQ(cam().pinned_on_.get_max(), 1);
    EXPECT_EQ(cam().pinned_on_.value(), 1);
    EXPECT_EQ(cam().setfuncs_.value(), static_cast<int>(m.caps.ulSetFunctions));
    EXPECT_EQ(cam().features_.value(), static_cast<int>(m.caps.ulFeatures));
  }

  // Speeds and gains, as dynamic properties with the camera's values.
  void expect_speed_and_gain_lists(const qcamsim::Model& m) {
    // One row per published list: the property with the count, the one with the current index, the
    // name prefix of the entries and the start of their description. The same checks then run over
    // speeds and gains alike.
    struct List {
      const char* num;
      const char* cur;
      const char* prefix;
      const char* descr;
      std::vector<float> values;
    } lists[] = {
        {"HS.NUM", "HS.CUR", "HS", "Horizontal speed MHz ", m.hs_speeds.at(0)},
        {"VS.NUM", "VS.CUR", "VS", "Vertical speed us/pix ", m.vs_speeds},
        {"PREAMP.GAIN.NUM", "PREAMP.GAIN.CUR", "PREAMGAIN", "preamplifier gain ", m.preamp_gains},
    };
    for (const List& l : lists) {
      SCOPED_TRACE(l.num);
      const int n = static_cast<int>(l.values.size());
      EXPECT_EQ(property_as<D_cam_param_int_const>(l.num)->value(), n);
      auto* cur = property_as<D_cam_param_int>(l.cur);
      EXPECT_EQ(cur->get_min(), 0);
      // The highest valid index is the count less one: a list of 4 speeds allows 0 to 3.
      EXPECT_EQ(cur->get_max(), n - 1);
      for (int i = 0; i < n; ++i) {
        auto* p = property_as<D_cam_param_float_const>(l.prefix + std::to_string(i));
        ASSERT_NE(p, nullptr) << l.prefix << i;
        EXPECT_EQ(p->description(), l.descr + std::to_string(i));
        EXPECT_EQ(p->value(), l.values[i]);
      }
      // The name one past the end must not exist; this catches a list that publishes an entry too
      // many.
      EXPECT_EQ(property(l.prefix + std::to_string(n)), nullptr);
    }
    // Pointers are compared, not values: the member arrays must refer to the very objects in the
    // property list, otherwise the plug-in and a client would look at different entries.
    EXPECT_EQ(cam().speeds_hs_[0], property("HS0"));
    EXPECT_EQ(cam().speeds_vs_[0], property("VS0"));
    EXPECT_EQ(cam().preamp_gain_[0], property("PREAMGAIN0"));
    const int amps = static_cast<int>(m.hs_speeds.size());
    EXPECT_EQ(cam().n_amp_.value(), amps);
    EXPECT_EQ(cam().current_amp_.get_max(), amps - 1);
  }
};

// Runs the whole path for one family: configuration text, bring-up, then status, description,
// lists, buffers, printed lines and the capability report.
TEST_P(FamilyBringUp, ComesOnlineFromItsConfiguration) {
  const FamilyCase fc = GetParam();
  ASSERT_NE(fc.camera_type, CAMERA_QUORIN_UNSUPPORTED) << "the plug-in has no family for this model's code";
  use_cameras({{fc.family, 4242}});
  // A copy taken before bring-up, so the expectations do not depend on what happens to the
  // simulator afterwards.
  const qcamsim::Model m = qcamsim::model(0);
  apply_config(R"(# one camera location
[server]
update_period_ms = 1000

[CAM1]
fct_code = 801
CAMERA.ID = 0
INIT.PATH = "/opt/camera/etc"
EXPOSURE = 0.05
TEMP.SET = -20
SHUTTER = 1 0 0 0
)");
  // A fatal assertion inside a helper returns from that helper only, so the test has to stop here
  // itself.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(cam().exposure_.value(), 0.05f);
  ::testing::internal::CaptureStdout();
  bring_up();
  // Ends the capture begun before bring_up(). It has to come before the checks, or their own
  // output would land in the captured text.
  const std::string report = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(is_online());
  EXPECT_TRUE(is_up());
  EXPECT_EQ(cam().camera_status_text(), "Online");
  EXPECT_EQ(cam().camera_type.load(), fc.camera_type);
  EXPECT_EQ(property_as<D_cam_param_str_const>("CAMERA.TYPE")->value(), fc.type_text);
  EXPECT_EQ(cam().camera_number.load(), 0);
  EXPECT_TRUE(cam().swap_image_bytes.load());
  ASSERT_NE(cam().caps, nullptr);
  EXPECT_EQ(cam().caps->ulCameraType, m.caps.ulCameraType);
  // The same 52 is expected as the argument of GetCapabilities in SdkCallsFollowTheSequence.
  EXPECT_EQ(cam().caps->ulSize, 52u);
  expect_sensor_description(m);
  expect_speed_and_gain_lists(m);

  // Image buffers for the full sensor, 2 bytes per pixel.
  EXPECT_NE(cam().image_buf, nullptr);
  // The cast on the width makes the whole product a size_t, so large sensors do not overflow int.
  // A 512 x 512 sensor needs at least 524288 bytes.
  EXPECT_GE(cam().buffer_bytes, static_cast<std::size_t>(m.width) * m.height * 2);

  EXPECT_TRUE(in_order(lines(), sequence_lines(fc, m)));
  // in_order() tolerates repeated lines, so the single entry into online() is checked by count.
  EXPECT_EQ(printed_count("online() g_sts() 0, up 0"), 1u);
  EXPECT_FALSE(printed("online(): camera_create_all_buffers() failed !!!"));

  // The capability report went to standard output.
  char type_line[64];
  std::snprintf(type_line, sizeof type_line, "   CameraType:   0x%x\n", m.caps.ulCameraType);
  // rfind with position 0 can match only at the start, which makes this a prefix test: nothing may
  // precede the heading in the report.
  EXPECT_EQ(report.rfind("Camera capabilities:\n", 0), 0u) << report;
  EXPECT_NE(report.find(type_line), std::string::npos) << report;
  EXPECT_NE(report.find("Features:\n"), std::string::npos);

  // The gate setters run at bring-up on the intensified families only.
  const bool gate_refused = printed("set_gate(): Not supported") || printed("camera_set_gate() failed: NOT supported");
  // Checked for all families: one that is not intensified must not even try the gate, since a
  // refused attempt would leave one of these lines.
  EXPECT_FALSE(gate_refused);
  if (family_traits(fc.camera_type).intensified) {
    // Either gate call will do, so the two counts are added.
    EXPECT_GT(sdk_count("SetGate") + sdk_count("SetDDGGateTime"), 0);
  }
}

// GoogleTest accepts only letters, digits and underscores in parameterised test names, so a hyphen
// in a family name has to be replaced.
INSTANTIATE_TEST_SUITE_P(Families, FamilyBringUp, ::testing::ValuesIn(every_family()), [](const auto& info) {
  std::string name = qcamsim::family_name(info.param.family);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
});

// Fixes the relative order of the SDK calls: selection, initialisation, identification,
// acquisition settings, the lists, and the temperature last. Calls that are not listed may lie
// between them.
TEST_F(BringUpTest, SdkCallsFollowTheSequence) {
  configure_site();
  bring_up();
  ASSERT_TRUE(is_online());
  auto names = sdk_names();
  EXPECT_TRUE(in_order(names, {"GetAvailableCameras", "GetCameraHandle", "SetCurrentCamera", "Initialize",
                               "GetCameraSerialNumber", "GetHeadModel", "GetDetector", "GetCapabilities",
                               "SetAcquisitionMode", "SetReadMode", "SetTriggerMode", "SetExposureTime", "GetBitDepth",
                               "SetImage", "GetNumberHSSpeeds", "GetHSSpeed", "GetNumberVSSpeeds", "GetVSSpeed",
                               "GetNumberPreAmpGains", "GetPreAmpGain", "GetNumberAmp", "GetTemperatureRange",
                               "SetTemperature"}));
  auto init = sdk_calls_of("Initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].args, std::vector<std::string>{"/opt/camera/etc"});
  EXPECT_EQ(sdk_calls_of("GetCapabilities").at(0).args, std::vector<std::string>{"52"});
  EXPECT_EQ(sdk_count("ShutDown"), 0);
  // No acquisition starts at bring-up.
  EXPECT_EQ(sdk_count("StartAcquisition"), 0);
  // A value-initialised pthread_t stands for no thread: bring-up must leave the acquisition thread
  // unstarted.
  EXPECT_EQ(cam().camera_thread_id.load(), pthread_t{});
}

// ---- the entry decision ------------------------------------------------------

TEST_F(BringUpTest, SecondOnlineWhileOnlinePrintsOnlyItsFirstLine) {
  configure_site();
  bring_up();
  ASSERT_TRUE(is_online());
  // Both records are emptied after the first bring-up, so the checks below see only what the
  // second online() does.
  clear_lines();
  clear_sdk_calls();
  cam().online();
  // Compares the whole list, so any further line fails the test, unlike in_order().
  EXPECT_EQ(lines(), std::vector<std::string>{"online() g_sts() 1, up 1"});
  EXPECT_TRUE(sdk_names().empty()) << join(sdk_names());
  EXPECT_TRUE(is_online());
}

TEST_F(BringUpTest, OnlineWithTheCameraStillUpOnlySetsTheOnlineBit) {
  configure_site();
  bring_up();
  ASSERT_TRUE(is_up());
  // Clears the online bit alone. The camera counts as up, which is what lets online() return to
  // service without touching the SDK.
  cam().g_sts.online(false);
  cam().set_camera_status("Offline");
  clear_lines();
  clear_sdk_calls();
  cam().online();
  EXPECT_EQ(lines(), std::vector<std::string>{"online() g_sts() 0, up 1"});
  EXPECT_TRUE(sdk_names().empty()) << join(sdk_names());
  EXPECT_TRUE(is_online());
  EXPECT_EQ(cam().camera_status_text(), "Online");
}

TEST_F(BringUpTest, InitClearsTheOnlineBitAndSetsTheHistogramDescriptions) {
  configure_site();
  cam().g_sts.online(true);  // left over from an earlier run: init starts from offline
  bring_up();
  // The printed state is 0 although the bit was set just before, so it was cleared before online()
  // read it.
  EXPECT_EQ(lines().at(0), "online() g_sts() 0, up 0");
  EXPECT_TRUE(is_up());
  EXPECT_EQ(cam().image_rate_.descr_value(), "Frame period (ms)");
  EXPECT_EQ(cam().update_settings_.descr_value(), "Parameters settings time (ms)");
  EXPECT_EQ(cam().image_send_time_.descr_value(), "Image sending time (ms)");
}

// ---- failures that end bring-up at camera initialisation ---------------------

// A ulCameraType code of no family of the plug-in: the first from 0x16 on.
std::uint32_t unlisted_code() {
  // Searching instead of fixing a number keeps the code unsupported when the plug-in learns a new
  // family. If 0x16 is already unknown, it is the result.
  std::uint32_t code = 0x16;
  while (to_camera_type(code) != CAMERA_QUORIN_UNSUPPORTED) ++code;
  return code;
}

// Uses the same unlisted_code() that the failure cases write into the simulated camera, so the
// expected text and the reported code cannot drift apart.
std::string unsupported_line() {
  char line[80];
  std::snprintf(line, sizeof line, "camera_init(), Unsupported QUORIN camera type 0x%X", unlisted_code());
  return line;
}

// One way for bring-up to fail. `setup` runs after the site configuration is in place and before
// bring_up(), so it can override a setting or force an SDK error.
struct FailCase {
  const char* name;
  std::function<void(BringUpTest&)> setup;
  std::vector<std::string> lines;  // in order, before the final line
  const char* final_text;          // text in "online(): Failed to init camera: Error: %s"
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class BringUpFailure : public BringUpTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(BringUpFailure, EndsAtCameraInitialisationWithItsLines) {
  const FailCase& fc = GetParam();
  configure_site();
  fc.setup(*this);
  if (HasFatalFailure()) return;
  bring_up();
  // Copied because the parameter is const and the common first line has to be put in front.
  auto want = fc.lines;
  want.insert(want.begin(), "online() g_sts() 0, up 0");
  EXPECT_TRUE(in_order(lines(), want));
  expect_init_failed(fc.final_text);
  // Nothing of the description or the settings follows.
  EXPECT_EQ(sdk_count("SetAcquisitionMode"), 0);
  EXPECT_EQ(sdk_count("GetNumberHSSpeeds"), 0);
  EXPECT_FALSE(printed("camera_init(): ----------- camera capabilities --------"));
}

// The final text depends on where the sequence stops. Failures while selecting a camera end with
// the status text "Setting UP"; from Initialize on, the text is that of the last SDK result, such
// as "INI error" or "ACK error".
INSTANTIATE_TEST_SUITE_P(
    Cases, BringUpFailure,
    ::testing::Values(
        FailCase{"camera_count",
                 [](BringUpTest&) { qcamsim::force("GetAvailableCameras", QCAM_ERROR_ACK); },
                 {"camera_select(): Failed to obtain number of cameras"},
                 "Setting UP"},
        FailCase{"negative_number",
                 [](BringUpTest& t) { t.set_config("CAMERA.ID", "-1"); },
                 {"camera_select(): Number of cameras: 1", "camera_select(): Invalid camera number: -1"},
                 "Setting UP"},
        FailCase{"handle",
                 [](BringUpTest&) { qcamsim::force("GetCameraHandle", QCAM_ERROR_NOHANDLE); },
                 {"camera_select(): Number of cameras: 1", "camera_select(): Failed to obtain camera handle"},
                 "Setting UP"},
        FailCase{"index_equal_to_count",  // taken as an index, and there is no such camera
                 [](BringUpTest& t) { t.set_config("CAMERA.ID", "1"); },
                 {"camera_select(): Failed to obtain camera handle"},
                 "Setting UP"},
        FailCase{"set_camera",
                 [](BringUpTest&) { qcamsim::force("SetCurrentCamera", QCAM_P1INVALID); },
                 {"camera_select(): Failed to set camera"},
                 "Setting UP"},
        FailCase{"initialise",
                 [](BringUpTest&) { qcamsim::force("Initialize", QCAM_INIERROR); },
                 {"camera_init(): Failed to initialize camera/driver: INI error init_pat: /opt/camera/etc"},
                 "INI error"},
        FailCase{
            "head_model",
            [](BringUpTest&) { qcamsim::force("GetHeadModel", QCAM_ERROR_ACK); },
            {"camera_select(): Connected to the camera with serial number: 10001", "camera_init(): Camera selected: 0 ",
             "get_model(): Failed to set Head model: Error: ACK error", "camera_init(): Failed to obtain camera model"},
            "ACK error"},
        FailCase{"detector",
                 [](BringUpTest&) { qcamsim::force("GetDetector", QCAM_ERROR_ACK); },
                 {"camera_init(): Failed to obtain max image size"},
                 "ACK error"},
        FailCase{"capabilities",
                 [](BringUpTest&) { qcamsim::force("GetCapabilities", QCAM_ERROR_ACK); },
                 {"get_capabilities(): Failed to GetCapabilities(): Error: ACK error",
                  "camera_init(): Failed to obtain camera capabilities"},
                 "ACK error"},
        // The text is that of the successful capability query.
        FailCase{"unsupported_family",
                 [](BringUpTest&) { qcamsim::caps(0).ulCameraType = unlisted_code(); },
                 {unsupported_line()},
                 "OK"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringUpTest, UnsupportedFamilyLeavesTheTypeUnsupported) {
  configure_site();
  qcamsim::caps(0).ulCameraType = unlisted_code();
  bring_up();
  EXPECT_EQ(cam().camera_type.load(), CAMERA_QUORIN_UNSUPPORTED);
  EXPECT_EQ(property_as<D_cam_param_str_const>("CAMERA.TYPE")->value(), "");
  expect_init_failed("OK");
  // The last SDK call, the capability query, succeeded. The rejection is the plug-in's own
  // decision, so the error code stays at success even though bring-up failed.
  EXPECT_EQ(cam().error_code_.value(), QCAM_SUCCESS);
}

// Covers a later stop than the BringUpFailure cases: initialisation and description succeed, and
// the missing buffers alone keep both status bits clear.
TEST_F(BringUpTest, MissingImageBuffersLeaveTheLocationOffline) {
  configure_site();
  qcamsim::model(0).width = 0;  // the host refuses buffers for an empty sensor
  bring_up();
  EXPECT_TRUE(printed("online(): camera_create_all_buffers() failed !!!"));
  EXPECT_EQ(lines_starting("online(): camera_create_all_buffers()").size(), 1u);
  EXPECT_FALSE(is_online());
  EXPECT_FALSE(is_up());
  EXPECT_NE(cam().camera_status_text(), "Online");
  // The description was done before.
  EXPECT_NE(property("HS0"), nullptr);
}

// The first attempt stops at the image buffers, after the dynamic properties were added. The
// second then goes through the description again and must not add them twice.
TEST_F(BringUpTest, ARepeatedBringUpReplacesTheDynamicProperties) {
  configure_site();
  qcamsim::model(0).width = 0;
  bring_up();
  ASSERT_FALSE(is_up());
  D_fct* hs0 = property("HS0");
  ASSERT_NE(hs0, nullptr);
  // With a usable width the buffers can be created, so this second attempt gets through.
  qcamsim::model(0).width = 512;
  cam().online();
  EXPECT_TRUE(is_up());
  int hs0_count = 0;
  // Walks the whole list because a lookup by name could not reveal a duplicate.
  for (D_fct* p : cam().properties()) hs0_count += p->name() == "HS0";
  EXPECT_EQ(hs0_count, 1);
  EXPECT_EQ(property("HS0"), cam().speeds_hs_[0]);
}

// When a camera is chosen by index its serial number is informative, so a failed read is logged
// and bring-up continues. In a search by serial number the same failure rejects the camera.
TEST_F(BringUpTest, UnreadableSerialNumberDoesNotStopSelectionByIndex) {
  configure_site();
  qcamsim::force("GetCameraSerialNumber", QCAM_ERROR_ACK);
  bring_up();
  EXPECT_TRUE(printed("camera_select(): Failed to get serial number. err: 20013"));
  EXPECT_TRUE(is_online());
  EXPECT_EQ(cam().camera_number.load(), 0);
  EXPECT_EQ(sdk_count("ShutDown"), 0);
}

// ---- index or serial number --------------------------------------------------

class SelectionTest : public BringUpTest {
 protected:
  // The base set-up runs first; the two cameras then replace its own. Their serial numbers lie far
  // above the count of 2, so indices and serial numbers cannot be confused.
  void SetUp() override {
    BringUpTest::SetUp();
    use_cameras({{Family::exa_ultra, 10001}, {Family::dune, 10002}});
  }
};

TEST_F(SelectionTest, NumbersUpToTheCountAreIndices) {
  configure_site("1");
  bring_up();
  EXPECT_TRUE(is_online());
  EXPECT_EQ(cam().camera_number.load(), 1);
  EXPECT_EQ(cam().camera_type.load(), CAMERA_QUORIN_DUNE);
  EXPECT_TRUE(printed("camera_select(): Number of cameras: 2"));
  EXPECT_TRUE(printed("camera_select(): Connected to the camera with serial number: 10002"));
  EXPECT_EQ(sdk_calls_of("GetCameraHandle").at(0).args, std::vector<std::string>{"1"});
}

// The boundary of the rule: with 2 cameras, 2 is not larger than the count, so it is tried as an
// index although the valid ones are 0 and 1. The handle request fails and no search by serial
// number follows.
TEST_F(SelectionTest, TheCountItselfIsStillAnIndex) {
  configure_site("2");
  bring_up();
  auto handles = sdk_calls_of("GetCameraHandle");
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].args, std::vector<std::string>{"2"});
  EXPECT_FALSE(printed("camera_select(): Trying to find camera with serial#: 2"));
  expect_init_failed("Setting UP");
}

// 10002 exceeds the count of 2, so the cameras are initialised in turn and their serial numbers
// compared until one matches.
TEST_F(SelectionTest, LargerNumbersAreSerialNumbers) {
  configure_site("10002");
  bring_up();
  EXPECT_TRUE(in_order(lines(), {"camera_select(): Number of cameras: 2",
                                 "camera_select(): Trying to find camera with serial#: 10002",
                                 "camera_select(): Camera with serial#: 10002 FOUND",
                                 "camera_init(): Camera selected: 10002 "}));
  EXPECT_TRUE(is_online());
  // camera_number keeps the configured number, here the serial number, while the simulator's
  // current camera is the index 1. Code that needs an index must not take it from camera_number.
  EXPECT_EQ(cam().camera_number.load(), 10002);
  EXPECT_EQ(cam().camera_type.load(), CAMERA_QUORIN_DUNE);
  EXPECT_EQ(qcamsim::current_camera(), 1);
  // The first camera did not match: no ShutDown for it.
  EXPECT_EQ(sdk_count("ShutDown"), 0);
  // One call per camera tried: the match found in the search is not initialised a second time.
  EXPECT_EQ(sdk_count("Initialize"), 2);
}

// 3 is the smallest number that counts as a serial number when there are 2 cameras. Both are
// initialised and read, and neither matches.
TEST_F(SelectionTest, NoCameraWithTheSerialNumber) {
  configure_site("3");
  bring_up();
  EXPECT_TRUE(printed("camera_select(): Trying to find camera with serial#: 3"));
  EXPECT_EQ(sdk_count("Initialize"), 2);
  EXPECT_EQ(sdk_count("ShutDown"), 0);
  EXPECT_FALSE(printed("camera_init(): Camera selected: 3 "));
  // The search ends without a line of its own.
  auto all = lines();
  auto it = std::find(all.begin(), all.end(), "camera_select(): Trying to find camera with serial#: 3");
  ASSERT_NE(it, all.end());
  // Exactly two lines remain from the search line on: that line itself and the final failure line.
  ASSERT_EQ(all.end() - it, 2) << join(all);
  // The last serial number was read without an error, so the text is "OK" although no camera was
  // found.
  expect_init_failed("OK");
}

TEST_F(SelectionTest, FailedInitialisationInTheSearchShutsThatCameraDown) {
  configure_site("10002");
  // The last argument limits the forced error to one call: the first camera fails and the second
  // initialises normally.
  qcamsim::force("Initialize", QCAM_ERROR_ACK, 1);
  bring_up();
  EXPECT_TRUE(printed("camera_init(): Failed to initialize camera/driver: ACK error init_pat: /opt/camera/etc"));
  auto names = sdk_names();
  int init = first_call(names, "Initialize");
  ASSERT_GE(init, 0);
  // The shutdown must be the very next SDK call, before the search moves on to the second camera.
  EXPECT_EQ(names.at(init + 1), "ShutDown");
  EXPECT_EQ(sdk_count("ShutDown"), 1);
  EXPECT_TRUE(is_online());
  EXPECT_EQ(cam().camera_number.load(), 10002);
}

// Here the camera is already initialised when its serial number cannot be read, so it has to be
// shut down before the next one is tried.
TEST_F(SelectionTest, UnreadableSerialNumberInTheSearchShutsThatCameraDown) {
  configure_site("10002");
  qcamsim::force("GetCameraSerialNumber", QCAM_ERROR_ACK, 1);
  bring_up();
  auto names = sdk_names();
  int serial = first_call(names, "GetCameraSerialNumber");
  ASSERT_GE(serial, 0);
  EXPECT_EQ(names.at(serial + 1), "ShutDown");
  EXPECT_EQ(sdk_count("ShutDown"), 1);
  // This line belongs to selection by index; the search passes over the camera without it.
  EXPECT_FALSE(printed("camera_select(): Failed to get serial number. err: 20013"));
  EXPECT_TRUE(is_online());
}

// ---- description details -------------------------------------------------------

TEST_F(BringUpTest, CameraWithoutHorizontalSpeeds) {
  configure_site();
  // Empties the first amplifier's list but keeps the list itself, so the amplifier count is
  // unchanged.
  qcamsim::model(0).hs_speeds[0].clear();
  bring_up();
  EXPECT_TRUE(printed("Number of HS speeds: 0"));
  EXPECT_EQ(cam().n_hs_.value(), 0);
  EXPECT_EQ(cam().current_hs_.get_min(), 0);
  // The count less one, with a count of 0: the range 0 to -1 is empty.
  EXPECT_EQ(cam().current_hs_.get_max(), -1);
  EXPECT_EQ(property("HS0"), nullptr);
  // The speed setter is still called and handles the index -1 itself.
  EXPECT_FALSE(lines_starting("set_hs():").empty()) << join(lines());
  EXPECT_TRUE(is_online());
}

// A failed count differs from a count of 0: the setter of that list is not called at all. The
// other lists are still built and the camera comes online.
TEST_F(BringUpTest, CountQueryFailureSkipsTheListAndItsSetter) {
  configure_site();
  qcamsim::force("GetNumberHSSpeeds", QCAM_ERROR_ACK);
  qcamsim::force("GetNumberPreAmpGains", QCAM_ERROR_ACK);
  qcamsim::force("GetNumberAmp", QCAM_ERROR_ACK);
  bring_up();
  EXPECT_TRUE(printed("online(): Failed to get number of HSs : Error: 20013"));
  EXPECT_TRUE(printed("online(): Failed to get number of PreAmp gains : Error: 20013"));
  EXPECT_TRUE(printed("online(): Failed to get number of amplifiers: Error: ACK error"));
  EXPECT_EQ(cam().n_hs_.value(), 0);
  EXPECT_EQ(property("HS0"), nullptr);
  EXPECT_EQ(property("PREAMGAIN0"), nullptr);
  EXPECT_NE(property("VS0"), nullptr);
  auto names = sdk_names();
  int hs = first_call(names, "GetNumberHSSpeeds");
  int vs = first_call(names, "GetNumberVSSpeeds");
  ASSERT_TRUE(hs >= 0 && vs > hs);
  // Looks only between the two count queries, where the speed setter would run if the list had
  // been read.
  EXPECT_EQ(std::count(names.begin() + hs, names.begin() + vs, std::string("SetHSSpeed")), 0);
  int amp = first_call(names, "GetNumberAmp");
  ASSERT_GE(amp, 0);
  // The amplifier selection would follow its count query, so the rest of the log is searched.
  EXPECT_EQ(std::count(names.begin() + amp, names.end(), std::string("SetOutputAmplifier")), 0);
  EXPECT_TRUE(is_online());
}

TEST_F(BringUpTest, OneUnreadableSpeedLeavesItsEntryEmpty) {
  configure_site();
  // Only the first speed query fails, which is the one for index 0.
  qcamsim::force("GetVSSpeed", QCAM_ERROR_ACK, 1);
  bring_up();
  EXPECT_TRUE(printed("online(): Failed to get 0  VSs : Error: 20013"));
  // The slot stays empty instead of the later speeds moving up. The count keeps its full value
  // too, so VS1 still means the camera's index 1.
  EXPECT_EQ(cam().speeds_vs_[0], nullptr);
  EXPECT_EQ(property("VS0"), nullptr);
  EXPECT_NE(property("VS1"), nullptr);
  EXPECT_EQ(cam().n_vs_.value(), static_cast<int>(qcamsim::model(0).vs_speeds.size()));
}

// The lists have a fixed capacity of 32. Both the count and the highest index must be cut to it,
// or a client could select an entry that was never published.
TEST_F(BringUpTest, AtMost32EntriesArePublished) {
  configure_site();
  std::vector<float> many;
  // Entry i has the value i + 1, so the last published one, VS31, must read 32.
  for (int i = 0; i < 40; ++i) many.push_back(1.0f + i);
  qcamsim::model(0).vs_speeds = many;
  bring_up();
  EXPECT_TRUE(printed("Number of VS speeds: 40"));
  EXPECT_TRUE(printed("online(): camera reports 40 VSs, only the first 32 are published"));
  EXPECT_EQ(cam().n_vs_.value(), 32);
  EXPECT_EQ(cam().current_vs_.get_max(), 31);
  ASSERT_NE(property("VS31"), nullptr);
  EXPECT_EQ(property_as<D_cam_param_float_const>("VS31")->value(), 32.0f);
  EXPECT_EQ(property("VS32"), nullptr);
}

TEST_F(BringUpTest, UnreadableBitDepthKeepsThePublishedDepth) {
  configure_site();
  qcamsim::force("GetBitDepth", QCAM_ERROR_ACK);
  bring_up();
  EXPECT_TRUE(printed("online(): Failed to get Bit Depth: Error: ACK error"));
  EXPECT_EQ(cam().bit_depth_.value(), 0);
  // The mask follows the published depth: with 0 bits it is (1 << 0) - 1 = 0.
  EXPECT_EQ(cam().pixel_bit_mask.load(), 0);
  EXPECT_TRUE(is_online());
}

// Needs no bring-up, as the size comes from the properties alone: width times height times the
// bytes per pixel. Bits are rounded up to whole bytes, with at least one byte: 9 bits take 2, so
// 100 x 10 pixels give 2000 bytes.
TEST_F(BringUpTest, MaxImageSizeFollowsTheBitDepth) {
  cam().max_width_.set_value(100);
  cam().max_height_.set_value(10);
  struct {
    int bits, bytes;
  } cases[] = {{0, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {24, 3}, {25, 4}, {32, 4}};
  for (auto c : cases) {
    cam().bit_depth_.set_value(c.bits);
    EXPECT_EQ(cam().camera_get_max_size(), 1000 * c.bytes) << c.bits;
  }
  // From the last case: 1000 pixels at 4 bytes each.
  EXPECT_TRUE(printed("Max image size: 4000 bytes"));
}

// ---- the set point limit ---------------------------------------------------------

struct SetPointCase {
  // A temperature range, the configured set point as text, whether it lies outside the range, and
  // the whole degrees the camera is then asked for.
  int tmin, tmax;
  const char* configured;
  bool limited;
  int request;  // the set point applied at bring-up
};

void PrintTo(const SetPointCase& c, std::ostream* os) {
  *os << "range " << c.tmin << ".." << c.tmax << " set " << c.configured;
}

class SetPointLimit : public BringUpTest, public ::testing::WithParamInterface<SetPointCase> {};

TEST_P(SetPointLimit, ConfiguredSetPointIsBroughtIntoTheRange) {
  const SetPointCase c = GetParam();
  configure_site();
  // Replaces the -20 that configure_site() has just set; the order of the two calls matters.
  configure("TEMP.SET", c.configured);
  qcamsim::model(0).temp_min = c.tmin;
  qcamsim::model(0).temp_max = c.tmax;
  bring_up();
  const auto limit_lines = lines_starting("online(): Temperature from conf file");
  if (c.limited) {
    ASSERT_EQ(limit_lines.size(), 1u) << join(lines());
    char want[128];
    // The configured value is printed as a float and the replacement as an integer: -110 in the
    // range -100 to 20 gives "-110.000000 is out of limit , setting to -40".
    std::snprintf(want, sizeof want, "online(): Temperature from conf file %f is out of limit , setting to %d",
                  std::stod(c.configured), c.request);
    EXPECT_EQ(limit_lines[0], want);
  } else {
    EXPECT_TRUE(limit_lines.empty()) << join(limit_lines);
  }
  auto set = sdk_calls_of("SetTemperature");
  ASSERT_FALSE(set.empty());
  // The last call counts, since that is the set point left in force.
  EXPECT_EQ(set.back().args, std::vector<std::string>{std::to_string(c.request)});
}

// A set point outside the range is replaced by the middle of the range, not by the nearest bound:
// -60 to 30 with 45 gives (-60 + 30) / 2 = -15. Values equal to a bound are accepted as they are.
INSTANTIATE_TEST_SUITE_P(Cases, SetPointLimit,
                         ::testing::Values(SetPointCase{-100, 20, "-110", true, -40},
                                           SetPointCase{-121, -20, "0", true, -70},  // -70.5 toward zero
                                           SetPointCase{-121, -20, "-30", false, -30},
                                           SetPointCase{-100, 20, "-50", false, -50},
                                           SetPointCase{-100, 20, "-100", false, -100},  // at a bound
                                           SetPointCase{-100, 20, "20", false, 20},
                                           SetPointCase{-60, 30, "45", true, -15}),
                         [](const auto& info) {
                           std::string n = "range" + std::to_string(info.param.tmin) + "_" +
                                           std::to_string(info.param.tmax) + "_set" + info.param.configured;
                           // A minus sign is not allowed in a test name: "range-100_20_set-110"
                           // becomes "rangem100_20_setm110".
                           std::replace(n.begin(), n.end(), '-', 'm');
                           return n;
                         });

// Without a range there is nothing to compare with. The published bounds stay at 0 and 0; if they
// were used, -110 would count as out of limit and be replaced by 0.
TEST_F(BringUpTest, UnreadableTemperatureRangeSkipsTheLimit) {
  configure_site();
  configure("TEMP.SET", "-110");
  qcamsim::force("GetTemperatureRange", QCAM_ERROR_ACK);
  bring_up();
  EXPECT_TRUE(printed("online(): Failed to get temperature range: Error: ACK error"));
  EXPECT_TRUE(lines_starting("online(): Temperature from conf file").empty());
  EXPECT_EQ(cam().temp_min_.value(), 0.0f);
  EXPECT_EQ(cam().temp_max_.value(), 0.0f);
  EXPECT_TRUE(is_online());
}

}  // namespace
