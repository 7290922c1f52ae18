// Status codes before initialisation, camera selection, forced results,
// status scripts, the call log and the camera list from the environment.
#include <cstdlib>
#include <functional>
#include <string>

#include "sim_fixture.h"

using qcamsim::CameraSpec;
using qcamsim::Family;

namespace {

// Keeps the name beside the call so that a failure in the loop says which function it was.
struct NamedCall {
  const char* name;
  std::function<unsigned()> call;
};

// One call of each kind with plausible arguments, so that a refusal comes from the missing
// initialisation and not from a bad parameter. The outputs are static because the lambdas capture
// nothing and run after this function has returned. Many share one variable, so only the returned
// codes mean anything.
std::vector<NamedCall> camera_calls() {
  static int i;
  static float f;
  static char text[QCAM_HEAD_MODEL_LEN];
  static QUORINCAPS caps;
  static uint16_t px[16];
  // The caller states the size of the structure before GetCapabilities gets it.
  caps.ulSize = sizeof caps;
  return {
      {"GetCameraSerialNumber", [] { return GetCameraSerialNumber(&i); }},
      {"GetCapabilities", [] { return GetCapabilities(&caps); }},
      {"GetHeadModel", [] { return GetHeadModel(text); }},
      {"GetDetector", [] { return GetDetector(&i, &i); }},
      {"GetBitDepth", [] { return GetBitDepth(0, &i); }},
      {"GetNumberHSSpeeds", [] { return GetNumberHSSpeeds(0, 0, &i); }},
      {"GetHSSpeed", [] { return GetHSSpeed(0, 0, 0, &f); }},
      {"GetNumberVSSpeeds", [] { return GetNumberVSSpeeds(&i); }},
      {"GetVSSpeed", [] { return GetVSSpeed(0, &f); }},
      {"GetNumberPreAmpGains", [] { return GetNumberPreAmpGains(&i); }},
      {"GetPreAmpGain", [] { return GetPreAmpGain(0, &f); }},
      {"GetNumberAmp", [] { return GetNumberAmp(&i); }},
      {"GetTemperatureRange", [] { return GetTemperatureRange(&i, &i); }},
      {"GetEMGainRange", [] { return GetEMGainRange(&i, &i); }},
      {"GetShutterMinTimes", [] { return GetShutterMinTimes(&i, &i); }},
      {"IsTriggerModeAvailable", [] { return IsTriggerModeAvailable(0); }},
      {"GetAcquisitionTimings", [] { return GetAcquisitionTimings(&f, &f, &f); }},
      {"PrepareAcquisition", [] { return PrepareAcquisition(); }},
      {"StartAcquisition", [] { return StartAcquisition(); }},
      {"AbortAcquisition", [] { return AbortAcquisition(); }},
      {"GetStatus", [] { return GetStatus(&i); }},
      {"WaitForAcquisition", [] { return WaitForAcquisition(); }},
      {"CancelWait", [] { return CancelWait(); }},
      {"GetAcquiredData16", [] { return GetAcquiredData16(px, 16); }},
      {"GetMostRecentImage16", [] { return GetMostRecentImage16(px, 16); }},
      {"SetReadMode", [] { return SetReadMode(4); }},
      {"SetAcquisitionMode", [] { return SetAcquisitionMode(1); }},
      {"SetImage", [] { return SetImage(1, 1, 1, 512, 1, 512); }},
      {"SetExposureTime", [] { return SetExposureTime(0.1f); }},
      {"SetTriggerMode", [] { return SetTriggerMode(0); }},
      {"SetShutter", [] { return SetShutter(0, 0, 10, 10); }},
      {"SetHSSpeed", [] { return SetHSSpeed(0, 0); }},
      {"SetEMCCDGain", [] { return SetEMCCDGain(10); }},
      {"CoolerON", [] { return CoolerON(); }},
      {"SetTemperature", [] { return SetTemperature(-20); }},
      {"GetTemperatureF", [] { return GetTemperatureF(&f); }},
      {"SetFanMode", [] { return SetFanMode(0); }},
  };
}

}  // namespace

// The loop has to run before open(), as it expects the refusal from every entry, including starts,
// waits and settings.
TEST_F(SimTest, EveryCameraCallAnswersNotInitialisedBeforeInitialize) {
  for (const auto& c : camera_calls()) EXPECT_EQ(c.call(), QCAM_NOT_INITIALIZED) << c.name;
  // Discovery works without initialisation.
  int32_t n = -1, handle = -1;
  EXPECT_EQ(GetAvailableCameras(&n), QCAM_SUCCESS);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(GetCameraHandle(0, &handle), QCAM_SUCCESS);
  EXPECT_EQ(SetCurrentCamera(handle), QCAM_SUCCESS);
  // After ShutDown the camera is uninitialised again.
  open();
  // Shows that the call works while initialised, so the refusal after ShutDown is due to the
  // shutdown.
  EXPECT_EQ(GetCameraSerialNumber(&n), QCAM_SUCCESS);
  EXPECT_EQ(ShutDown(), QCAM_SUCCESS);
  EXPECT_EQ(GetCameraSerialNumber(&n), QCAM_NOT_INITIALIZED);
}

TEST_F(SimTest, HandlesSelectTheCurrentCamera) {
  // The position in this list is the camera index: 0 is serial 111 and 1 is serial 222.
  qcamsim::reset({{Family::vega, 111}, {Family::exa, 222}});
  int32_t n = 0, h0 = 0, h1 = 0;
  ASSERT_EQ(GetAvailableCameras(&n), QCAM_SUCCESS);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(GetCameraHandle(0, &h0), QCAM_SUCCESS);
  ASSERT_EQ(GetCameraHandle(1, &h1), QCAM_SUCCESS);
  EXPECT_NE(h0, h1);
  EXPECT_NE(h1, 1) << "handles are not indices";
  EXPECT_EQ(GetCameraHandle(2, &h0), QCAM_P1INVALID);
  EXPECT_EQ(GetCameraHandle(-1, &h0), QCAM_P1INVALID);
  // A number that was not handed out as a handle is refused.
  EXPECT_EQ(SetCurrentCamera(12345), QCAM_P1INVALID);

  ASSERT_EQ(SetCurrentCamera(h1), QCAM_SUCCESS);
  EXPECT_EQ(qcamsim::current_camera(), 1);
  ASSERT_EQ(Initialize(""), QCAM_SUCCESS);
  int serial = 0;
  ASSERT_EQ(GetCameraSerialNumber(&serial), QCAM_SUCCESS);
  // The serial number proves that Initialize and the later calls went to the camera chosen by
  // handle, not to the first in the list.
  EXPECT_EQ(serial, 222);
  EXPECT_TRUE(qcamsim::is_initialized(1));
  EXPECT_FALSE(qcamsim::is_initialized(0));

  // Initialisation is per camera: switching back finds camera 0 uninitialised.
  ASSERT_EQ(GetCameraHandle(0, &h0), QCAM_SUCCESS);
  // Selecting a camera does not initialise it. The handle was fetched again just above because h0
  // had also served as the output of the two refused calls.
  ASSERT_EQ(SetCurrentCamera(h0), QCAM_SUCCESS);
  EXPECT_EQ(GetCameraSerialNumber(&serial), QCAM_NOT_INITIALIZED);
  ASSERT_EQ(Initialize(""), QCAM_SUCCESS);
  ASSERT_EQ(GetCameraSerialNumber(&serial), QCAM_SUCCESS);
  EXPECT_EQ(serial, 111);
}

// An empty list is not an error for discovery: it succeeds with a count of 0. Only Initialize
// reports the missing camera, while GetStatus still answers that nothing is initialised.
TEST_F(SimTest, NoCameraMeansInitializeFails) {
  qcamsim::reset({});
  int32_t n = -1;
  EXPECT_EQ(GetAvailableCameras(&n), QCAM_SUCCESS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Initialize(""), QCAM_NOCAMERA);
  EXPECT_EQ(GetStatus(reinterpret_cast<int*>(&n)), QCAM_NOT_INITIALIZED);
}

TEST_F(SimTest, ForcedResultsOnceNTimesAlways) {
  open();
  // Without a count the forced code applies to one call, and the next one reaches the camera
  // again.
  qcamsim::force("SetExposureTime", QCAM_P1INVALID);
  EXPECT_EQ(SetExposureTime(0.5f), QCAM_P1INVALID);
  EXPECT_EQ(SetExposureTime(0.5f), QCAM_SUCCESS);

  qcamsim::force("GetCameraSerialNumber", QCAM_USBERROR, 3);
  int serial = 0;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(GetCameraSerialNumber(&serial), QCAM_USBERROR) << k;
  EXPECT_EQ(GetCameraSerialNumber(&serial), QCAM_SUCCESS);

  // A count of -1 keeps the result forced until clear_forced(), however often the function is
  // called.
  qcamsim::force("StartAcquisition", QCAM_ERROR_ACK, -1);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(StartAcquisition(), QCAM_ERROR_ACK);
  EXPECT_EQ(status(), QCAM_IDLE) << "a forced call does nothing";
  qcamsim::clear_forced();
  // A long exposure, so that the camera is sure to be still acquiring when the status is read.
  ASSERT_EQ(SetExposureTime(1000.0f), QCAM_SUCCESS);
  EXPECT_EQ(StartAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(status(), QCAM_ACQUIRING);

  // Forcing applies before the initialisation check and leaves outputs alone.
  qcamsim::reset({{Family::dune, 5}});
  // Success is forced on a camera that was never initialised. The first call therefore reports
  // success but leaves -7 in w; the second is no longer forced and meets the real check.
  qcamsim::force("GetDetector", QCAM_SUCCESS);
  int w = -7, h = -7;
  EXPECT_EQ(GetDetector(&w, &h), QCAM_SUCCESS);
  EXPECT_EQ(w, -7);
  EXPECT_EQ(GetDetector(&w, &h), QCAM_NOT_INITIALIZED);
}

TEST_F(SimTest, ForcedExposureDoesNotChangeTheCamera) {
  open();
  ASSERT_EQ(SetExposureTime(0.25f), QCAM_SUCCESS);
  qcamsim::force("SetExposureTime", QCAM_ACQUIRING);
  EXPECT_EQ(SetExposureTime(2.0f), QCAM_ACQUIRING);
  // Reads the exposure from the simulator's own timings: it is still the 0.25 s set before, not
  // the 2 s of the forced call.
  EXPECT_NEAR(qcamsim::timings(0).exposure, 0.25, 1e-6);
}

TEST_F(SimTest, StatusScriptComesFirstThenRealStatus) {
  open();
  // Each GetStatus takes one value off the script, and the call itself still succeeds. Values are
  // passed on unchecked, even 12345, which lets a test feed in a status the camera would not
  // report by itself.
  qcamsim::script_status({QCAM_ACQUIRING, QCAM_ACQUIRING, 12345});
  EXPECT_EQ(status(), QCAM_ACQUIRING);
  EXPECT_EQ(status(), QCAM_ACQUIRING);
  EXPECT_EQ(status(), 12345);
  EXPECT_EQ(status(), QCAM_IDLE);
  // A new script replaces the rest of the old one.
  qcamsim::script_status({1, 2, 3});
  EXPECT_EQ(status(), 1);
  // Drops the unread 2 and 3: after the 7 the real status follows at once.
  qcamsim::script_status({7});
  EXPECT_EQ(status(), 7);
  EXPECT_EQ(status(), QCAM_IDLE);
}

TEST_F(SimTest, CallLogRecordsArgumentsAndResults) {
  // Starts the log from nothing, because the checks below use fixed positions 0 to 6. For the same
  // reason the calls are written out here and their results are checked through the log.
  qcamsim::clear_calls();
  int32_t h = 0;
  GetCameraHandle(0, &h);
  SetCurrentCamera(h);
  Initialize("/opt/camera/etc");
  SetImage(2, 4, 1, 512, 1, 256);
  // 0.125 is exact in binary, so its logged text has no rounding digits.
  SetExposureTime(0.125f);
  // There is no speed 99. A refused call is logged like any other, with its error as the result.
  SetHSSpeed(0, 99);
  int areas[] = {1, 10, 20, 30};
  SetRandomTracks(2, areas);
  auto log = qcamsim::calls();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].function, "GetCameraHandle");
  // Only inputs are logged: the output pointer of GetCameraHandle does not appear.
  EXPECT_EQ(log[0].args, std::vector<std::string>{"0"});
  EXPECT_EQ(log[1].args, std::vector<std::string>{std::to_string(h)});
  EXPECT_EQ(log[2].args, std::vector<std::string>{"/opt/camera/etc"});
  EXPECT_EQ(log[3].args, (std::vector<std::string>{"2", "4", "1", "512", "1", "256"}));
  EXPECT_EQ(log[3].result, QCAM_SUCCESS);
  EXPECT_EQ(log[4].args, std::vector<std::string>{"0.125"});
  EXPECT_EQ(log[5].result, QCAM_P2INVALID);
  // The array becomes one argument, its numbers joined by spaces. Two tracks mean four numbers, a
  // first and a last row for each.
  EXPECT_EQ(log[6].args, (std::vector<std::string>{"2", "1 10 20 30"}));
  EXPECT_EQ(qcamsim::call_names(),
            (std::vector<std::string>{"GetCameraHandle", "SetCurrentCamera", "Initialize", "SetImage",
                                      "SetExposureTime", "SetHSSpeed", "SetRandomTracks"}));
  EXPECT_EQ(qcamsim::call_count("SetImage"), 1);

  qcamsim::set_call_log_limit(3);
  // Ten calls against a limit of 3 leave three entries.
  for (int k = 0; k < 10; ++k) status();
  EXPECT_EQ(qcamsim::calls().size(), 3u);
  // Undoes the small limit here, so that no later test in the process depends on something else
  // restoring it.
  qcamsim::set_call_log_limit(100000);
  qcamsim::clear_calls();
  EXPECT_TRUE(qcamsim::calls().empty());
}

TEST_F(SimTest, SettingsAreRefusedWhileAcquiringAndAbortOnIdleSaysIdle) {
  open();
  // With nothing to abort the answer is the idle code, not success, so callers must not take it
  // for a failure.
  EXPECT_EQ(AbortAcquisition(), QCAM_IDLE);
  // Mode 5 runs until aborted, so the acquisition cannot end by itself between the refusals below.
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  // The refused second start leaves the running acquisition alone: the abort further down still
  // succeeds.
  EXPECT_EQ(StartAcquisition(), QCAM_ACQUIRING);
  EXPECT_EQ(SetExposureTime(0.1f), QCAM_ACQUIRING);
  EXPECT_EQ(SetReadMode(0), QCAM_ACQUIRING);
  EXPECT_EQ(SetImage(1, 1, 1, 512, 1, 512), QCAM_ACQUIRING);
  EXPECT_EQ(SetHSSpeed(0, 1), QCAM_ACQUIRING);
  EXPECT_EQ(PrepareAcquisition(), QCAM_ACQUIRING);
  EXPECT_EQ(SetTemperature(-50), QCAM_SUCCESS) << "thermal settings stay possible";
  EXPECT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(status(), QCAM_IDLE);
  EXPECT_EQ(AbortAcquisition(), QCAM_IDLE);
  EXPECT_EQ(PrepareAcquisition(), QCAM_SUCCESS);
}

TEST(SimCameraList, ParsesFamilySerialLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<CameraSpec> cams;
  };
  // Spaces around entries are accepted. An unknown family, a missing, non-numeric, zero or
  // negative serial, an empty entry and a trailing comma are refused. A serial may occur once in
  // the whole list, even across families, and 99999999999 is too large for a 32-bit integer.
  const Case cases[] = {
      {"exa-ultra:10001", true, {{Family::exa_ultra, 10001}}},
      {" vega:1 , dune:2,kite:3,exa:4,norra:5 ", true,
       {{Family::vega, 1}, {Family::dune, 2}, {Family::kite, 3}, {Family::exa, 4}, {Family::norra, 5}}},
      {"", true, {}},
      {"   ", true, {}},
      {"nosuchfamily:5", false, {}},
      {"exa", false, {}},
      {"exa:", false, {}},
      {"exa:12x", false, {}},
      {"exa:-4", false, {}},
      {"exa:0", false, {}},
      {"exa:1,,dune:2", false, {}},
      {"exa:1,dune:1", false, {}},
      {"exa:1,", false, {}},
      {"exa:99999999999", false, {}},
  };
  for (const auto& c : cases) {
    // Starts with a leftover camera to show that the parser replaces the contents. After an error
    // the list must be empty, even if earlier entries were good, as in "exa:1,,dune:2".
    std::vector<CameraSpec> out{{Family::vega, 77}};
    std::string err;
    EXPECT_EQ(qcamsim::parse_cameras(c.text, out, &err), c.ok) << c.text;
    // Stops the test on a size mismatch, because the loop below indexes both lists up to
    // out.size().
    ASSERT_EQ(out.size(), c.cams.size()) << c.text;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].family, c.cams[i].family) << c.text;
      EXPECT_EQ(out[i].serial, c.cams[i].serial) << c.text;
    }
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.text;
    }
  }
}

TEST(SimCameraList, EnvironmentChoosesTheCameras) {
  ::setenv("QCAM_SIM_CAMERAS", "vega:42,norra:43", 1);
  // The variable is read at this call, so it has to be set first.
  qcamsim::reset_from_env();
  EXPECT_EQ(qcamsim::camera_count(), 2);
  EXPECT_EQ(qcamsim::model(1).family, Family::norra);

  ::setenv("QCAM_SIM_CAMERAS", "vega:42,bogus:1", 1);
  // Capturing must begin before the reset, which writes its complaint to stderr while it parses.
  testing::internal::CaptureStderr();
  qcamsim::reset_from_env();
  std::string err = testing::internal::GetCapturedStderr();
  // One bad entry discards the whole list: the valid vega:42 is not kept either.
  EXPECT_EQ(qcamsim::camera_count(), 0);
  EXPECT_NE(err.find("bogus"), std::string::npos) << err;

  ::unsetenv("QCAM_SIM_CAMERAS");
  // Without the variable the simulator falls back to a single exa-ultra. Unsetting it also keeps
  // this test's list away from later tests.
  qcamsim::reset_from_env();
  ASSERT_EQ(qcamsim::camera_count(), 1);
  EXPECT_EQ(qcamsim::model(0).family, Family::exa_ultra);
}
