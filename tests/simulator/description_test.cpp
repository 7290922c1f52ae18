// What each family reports about itself, the functions it lacks, and the
// ranges and choices its setters accept.
#include <cstring>

#include "sim_fixture.h"

using qcamsim::Family;

namespace {

// One row of expectations per family. The three flags are compared with whether a call succeeds or
// a capability bit is set, so a true flag demands success and a false one demands a refusal.
struct FamilyCase {
  Family family;
  uint32_t camera_type;
  int width, height;
  bool vega_functions;  // MCP and delay generator
  bool em;              // EM gain
  // Compared with the feature bit in the capability record only; no acquisition is started to try
  // it.
  bool temp_during_acq;
};

const FamilyCase kFamilies[] = {
    {Family::vega, AC_CAMERATYPE_VEGA, 1024, 1024, true, false, true},
    {Family::dune, AC_CAMERATYPE_DUNE, 1024, 256, false, false, true},
    {Family::kite, AC_CAMERATYPE_KITE, 2048, 2048, false, false, false},
    {Family::exa, AC_CAMERATYPE_EXA, 1024, 1024, false, true, true},
    {Family::exa_ultra, AC_CAMERATYPE_EXA_ULTRA, 512, 512, false, true, true},
    {Family::norra, AC_CAMERATYPE_NORRA, 2000, 256, false, false, false},
};

// The capability record (its size checked first) and the head model.
void expect_capabilities_and_head(const FamilyCase& f, QUORINCAPS& caps) {
  // Needs a record whose ulSize is still zero, so the caller must pass a freshly zeroed one and
  // this call must come before the size is filled in.
  EXPECT_EQ(GetCapabilities(&caps), QCAM_P1INVALID) << "ulSize must be set";
  caps.ulSize = sizeof caps;
  ASSERT_EQ(GetCapabilities(&caps), QCAM_SUCCESS);
  // The size was set from sizeof just above, so this also pins the record's layout at 52 bytes: a
  // field added to the struct fails here.
  EXPECT_EQ(caps.ulSize, 52u);
  EXPECT_EQ(caps.ulCameraType, f.camera_type);
  // A byte comparison covers the whole record, so a field added later is checked without a new
  // line here.
  EXPECT_EQ(std::memcmp(&caps, &qcamsim::caps(0), sizeof caps), 0);

  char head[QCAM_HEAD_MODEL_LEN] = {};
  ASSERT_EQ(GetHeadModel(head), QCAM_SUCCESS);
  EXPECT_EQ(std::string(head), qcamsim::model(0).head_model);
  EXPECT_FALSE(std::string(head).empty());
}

// Each amplifier's horizontal speeds, all positive, the index past them refused.
void expect_horizontal_speeds(int amps) {
  for (int a = 0; a < amps; ++a) {
    int n = 0;
    ASSERT_EQ(GetNumberHSSpeeds(0, a, &n), QCAM_SUCCESS);
    EXPECT_GE(n, 1);
    float v = 0;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(GetHSSpeed(0, a, i, &v), QCAM_SUCCESS);
      EXPECT_GT(v, 0.0f);
    }
    // Valid indices run from 0 to n - 1, so n is the first one past the list: with three speeds, 0
    // to 2 are read and 3 is refused.
    EXPECT_EQ(GetHSSpeed(0, a, n, &v), QCAM_P3INVALID);
  }
  int n = 0;
  // The same edge for amplifiers: the count used as an index is one past the last amplifier.
  EXPECT_EQ(GetNumberHSSpeeds(0, amps, &n), QCAM_P2INVALID);
}

// The amplifier count read here drives the speed check, so it has to be fetched first. A fatal
// failure inside that nested helper ends only the helper; the remaining checks here still run.
void expect_detector(const FamilyCase& f) {
  int w = 0, h = 0, bits = 0, amps = 0, nvs = 0, npre = 0, tmin = 0, tmax = 0;
  ASSERT_EQ(GetDetector(&w, &h), QCAM_SUCCESS);
  EXPECT_EQ(w, f.width);
  EXPECT_EQ(h, f.height);
  ASSERT_EQ(GetBitDepth(0, &bits), QCAM_SUCCESS);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(GetBitDepth(1, &bits), QCAM_P1INVALID);
  ASSERT_EQ(GetNumberAmp(&amps), QCAM_SUCCESS);
  EXPECT_GE(amps, 1);
  expect_horizontal_speeds(amps);
  ASSERT_EQ(GetNumberVSSpeeds(&nvs), QCAM_SUCCESS);
  EXPECT_GE(nvs, 1);
  ASSERT_EQ(GetNumberPreAmpGains(&npre), QCAM_SUCCESS);
  EXPECT_GE(npre, 1);
  ASSERT_EQ(GetTemperatureRange(&tmin, &tmax), QCAM_SUCCESS);
  EXPECT_LT(tmin, tmax);
}

// The functions of the family's own features, refused by the others.
void expect_family_functions(const FamilyCase& f, const QUORINCAPS& caps) {
  // Comparing "succeeded" with the flag checks both directions in one line, but accepts any error
  // code as a refusal. The two blocks further down therefore ask for the exact code.
  int lo = 0, hi = 0;
  EXPECT_EQ(GetMCPGainRange(&lo, &hi) == QCAM_SUCCESS, f.vega_functions);
  EXPECT_EQ(SetDDGTimes(0, 0, 100) == QCAM_SUCCESS, f.vega_functions);
  EXPECT_EQ(SetDDGTriggerMode(0) == QCAM_SUCCESS, f.vega_functions);
  EXPECT_EQ(SetGate(10, 20, 0) == QCAM_SUCCESS, f.vega_functions);
  EXPECT_EQ(SetEMCCDGain(1) == QCAM_SUCCESS, f.em);
  if (!f.vega_functions) {
    EXPECT_EQ(SetMCPGain(10), QCAM_NOT_SUPPORTED);
  }
  if (!f.em) {
    EXPECT_EQ(GetEMGainRange(&lo, &hi), QCAM_NOT_SUPPORTED);
    EXPECT_EQ(SetEMGainMode(0), QCAM_NOT_SUPPORTED);
  }
  EXPECT_EQ((caps.ulFeatures & AC_FEATURES_TEMPERATUREDURINGACQUISITION) != 0, f.temp_during_acq);
  // The expectation comes from the camera's own capability bit, not from the family table. The 10
  // by 10 crop at binning 1 fits every sensor listed, so its size is no reason for a refusal.
  EXPECT_EQ(SetIsolatedCropMode(1, 10, 10, 1, 1) == QCAM_SUCCESS, (caps.ulSetFunctions & AC_SETFUNCTION_CROPMODE) != 0);
}

}  // namespace

TEST_F(SimTest, EachFamilyDescribesItself) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(qcamsim::family_name(f.family));
    use({{f.family, 4242}});
    // Declared inside the loop so that each family starts with ulSize zero. Kept outside, it would
    // still hold 52 from the family before and the first check would fail.
    QUORINCAPS caps{};
    expect_capabilities_and_head(f, caps);
    // ASSERT in a helper returns from the helper only. This stops the test, including the families
    // still to come, before later checks use a record that was never filled.
    ASSERT_FALSE(HasFatalFailure());
    expect_detector(f);
    ASSERT_FALSE(HasFatalFailure());
    expect_family_functions(f, caps);
  }
}

TEST_F(SimTest, SpeedsOfPeriodFamiliesAreMicrosecondsPerPixel) {
  // Vega and Norra report the pixel period: 0.2 us/pixel is 5 MHz.
  use({{Family::vega, 1}});
  float v = 0;
  ASSERT_EQ(GetHSSpeed(0, 0, 0, &v), QCAM_SUCCESS);
  EXPECT_FLOAT_EQ(v, 0.2f);
  EXPECT_TRUE(qcamsim::model(0).hs_reported_as_period);
  // A faster speed (smaller period) reads out faster.
  ASSERT_EQ(SetHSSpeed(0, 0), QCAM_SUCCESS);
  // Timings follow the currently selected speed, so this value must be taken before index 2 is
  // selected.
  const double fast = qcamsim::timings(0).readout;
  ASSERT_EQ(SetHSSpeed(0, 2), QCAM_SUCCESS);
  EXPECT_GT(qcamsim::timings(0).readout, fast);
}

TEST_F(SimTest, TriggerModesFollowTheCapabilityMask) {
  use({{Family::kite, 9}});
  EXPECT_EQ(IsTriggerModeAvailable(0), QCAM_SUCCESS);
  EXPECT_EQ(IsTriggerModeAvailable(1), QCAM_SUCCESS);
  EXPECT_EQ(IsTriggerModeAvailable(7), QCAM_SUCCESS);
  EXPECT_EQ(IsTriggerModeAvailable(10), QCAM_INVALID_MODE);  // kite has no software trigger
  EXPECT_EQ(IsTriggerModeAvailable(3), QCAM_INVALID_MODE);
  // The query and the setter refuse the same mode with different codes: invalid mode from one,
  // first parameter invalid from the other.
  EXPECT_EQ(SetTriggerMode(10), QCAM_P1INVALID);
  // A test can change the capabilities of a camera.
  qcamsim::caps(0).ulTriggerModes |= AC_TRIGGERMODE_CONTINUOUS;
  // The changed bit counts at once, without initialising the camera again, for the query and the
  // setter alike.
  EXPECT_EQ(IsTriggerModeAvailable(10), QCAM_SUCCESS);
  EXPECT_EQ(SetTriggerMode(10), QCAM_SUCCESS);
}

TEST_F(SimTest, InvalidArgumentsGetTheirParameterCode) {
  open();  // exa-ultra, 512 x 512
  struct Case {
    const char* what;
    unsigned got;
    unsigned want;
  };
  // Only a target for output pointers; its value is never checked.
  int i = 0;
  // The calls run while this table is being built, from top to bottom, and the loop below only
  // compares results. A call that was wrongly accepted could therefore affect the rows after it.
  // Some limits come from sums: 10 tracks of 60 rows need 600 of 512 rows, and a crop 100 wide
  // starting at column 500 would end at 599.
  const Case cases[] = {
      {"hbin 0", SetImage(0, 1, 1, 512, 1, 512), QCAM_P1INVALID},
      {"vbin 0", SetImage(1, 0, 1, 512, 1, 512), QCAM_P2INVALID},
      {"hstart 0", SetImage(1, 1, 0, 512, 1, 512), QCAM_P3INVALID},
      {"hend past sensor", SetImage(1, 1, 1, 513, 1, 512), QCAM_P4INVALID},
      {"hend before hstart", SetImage(1, 1, 100, 99, 1, 512), QCAM_P4INVALID},
      {"vstart 0", SetImage(1, 1, 1, 512, 0, 512), QCAM_P5INVALID},
      {"vend past sensor", SetImage(1, 1, 1, 512, 1, 600), QCAM_P6INVALID},
      {"single track height 0", SetSingleTrack(100, 0), QCAM_P2INVALID},
      {"single track off sensor", SetSingleTrack(510, 20), QCAM_P2INVALID},
      {"single track centre 0", SetSingleTrack(0, 1), QCAM_P1INVALID},
      {"multi track too many rows", SetMultiTrack(10, 60, 0, &i, &i), QCAM_P2INVALID},
      {"random tracks overlap", [] {
         // Start and end pairs: rows 1 to 10 and 5 to 20 share rows 5 to 10.
         int a[] = {1, 10, 5, 20};
         return SetRandomTracks(2, a);
       }(), QCAM_P2INVALID},
      {"negative exposure", SetExposureTime(-1.0f), QCAM_P1INVALID},
      {"read mode 7", SetReadMode(7), QCAM_P1INVALID},
      {"acquisition mode 6", SetAcquisitionMode(6), QCAM_P1INVALID},
      {"trigger mode 2", SetTriggerMode(2), QCAM_P1INVALID},
      {"hs amplifier 2", SetHSSpeed(2, 0), QCAM_P1INVALID},
      {"hs index 3 on amplifier 0", SetHSSpeed(0, 3), QCAM_P2INVALID},
      {"vs index 5", SetVSSpeed(5), QCAM_P1INVALID},
      {"pre-amp index 3", SetPreAmpGain(3), QCAM_P1INVALID},
      {"amplifier 2", SetOutputAmplifier(2), QCAM_P1INVALID},
      {"EM gain over 255 in mode 0", SetEMCCDGain(256), QCAM_P1INVALID},
      {"EM gain mode 4", SetEMGainMode(4), QCAM_P1INVALID},
      {"set point below range", SetTemperature(-101), QCAM_P1INVALID},
      {"fan mode 3", SetFanMode(3), QCAM_P1INVALID},
      {"shutter mode 3", SetShutter(0, 3, 0, 0), QCAM_P2INVALID},
      {"shutter ex mode 3", SetShutterEx(0, 0, 0, 0, 3), QCAM_P5INVALID},
      {"crop wider than sensor", SetIsolatedCropModeEx(1, 10, 600, 1, 1, 1, 1), QCAM_P3INVALID},
      {"crop off the right edge", SetIsolatedCropModeEx(1, 10, 100, 1, 1, 500, 1), QCAM_P6INVALID},
      {"crop off the top", SetIsolatedCropModeEx(1, 100, 10, 1, 1, 1, 500), QCAM_P7INVALID},
      {"crop active 2", SetIsolatedCropMode(2, 10, 10, 1, 1), QCAM_P1INVALID},
      {"fast trigger 2", SetFastExtTrigger(2), QCAM_P1INVALID},
      {"baseline clamp 2", SetBaselineClamp(2), QCAM_P1INVALID},
      {"null output", GetDetector(nullptr, &i), QCAM_P1INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // None of them changed the image geometry.
  EXPECT_EQ(qcamsim::image_shape(0).width, 512);
  EXPECT_EQ(qcamsim::image_shape(0).height, 512);
}

TEST_F(SimTest, EMGainRangeDependsOnModeAndAdvanced) {
  open();
  struct Case {
    int mode, advanced, low, high;
  };
  const Case cases[] = {{0, 0, 0, 255}, {1, 0, 0, 4095}, {2, 0, 2, 300},
                        {2, 1, 2, 1000}, {3, 0, 1, 300}, {3, 1, 1, 1000}};
  // The range depends on both settings, so it is read only after both are made. The upper bound is
  // inclusive: in mode 0, 255 is accepted and 256 refused.
  for (const auto& c : cases) {
    ASSERT_EQ(SetEMGainMode(c.mode), QCAM_SUCCESS);
    ASSERT_EQ(SetEMAdvanced(c.advanced), QCAM_SUCCESS);
    // Starting at -1 shows that a low limit of 0 was really written by the call.
    int lo = -1, hi = -1;
    ASSERT_EQ(GetEMGainRange(&lo, &hi), QCAM_SUCCESS);
    EXPECT_EQ(lo, c.low) << c.mode << "/" << c.advanced;
    EXPECT_EQ(hi, c.high) << c.mode << "/" << c.advanced;
    EXPECT_EQ(SetEMCCDGain(c.high), QCAM_SUCCESS);
    EXPECT_EQ(SetEMCCDGain(c.high + 1), QCAM_P1INVALID);
  }
  // Without its capability bit the advanced switch is not supported.
  qcamsim::caps(0).ulSetFunctions &= ~static_cast<uint32_t>(AC_SETFUNCTION_EMADVANCED);
  EXPECT_EQ(SetEMAdvanced(1), QCAM_NOT_SUPPORTED);
}

TEST_F(SimTest, VegaIntensifierFunctionsKeepTheirRanges) {
  use({{Family::vega, 3}});
  int lo = -1, hi = -1;
  ASSERT_EQ(GetMCPGainRange(&lo, &hi), QCAM_SUCCESS);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 4095);
  EXPECT_EQ(SetMCPGain(hi), QCAM_SUCCESS);
  EXPECT_EQ(SetMCPGain(hi + 1), QCAM_P1INVALID);
  EXPECT_EQ(SetGateMode(5), QCAM_SUCCESS);
  EXPECT_EQ(SetGateMode(6), QCAM_P1INVALID);
  EXPECT_EQ(SetDDGGateTime(1500, 3000), QCAM_SUCCESS);
  EXPECT_EQ(SetDDGGateStep(25.0), QCAM_SUCCESS);
  EXPECT_EQ(SetDDGGateStep(-1.0), QCAM_P1INVALID);
  EXPECT_EQ(SetDDGInsertionDelay(1), QCAM_SUCCESS);
  EXPECT_EQ(SetDDGIntelligate(2), QCAM_P1INVALID);
  EXPECT_EQ(SetDDGIOCFrequency(1000.0), QCAM_SUCCESS);
  EXPECT_EQ(SetDDGIOC(1), QCAM_SUCCESS);
  // The pulse count follows from frequency and exposure, so both are set before it is read: 1000
  // Hz over 0.5 s gives 500 pulses.
  ASSERT_EQ(SetExposureTime(0.5f), QCAM_SUCCESS);
  int pulses = 0;
  ASSERT_EQ(GetDDGIOCPulses(&pulses), QCAM_SUCCESS);
  EXPECT_EQ(pulses, 500);
  // The delay generator refuses new times while the camera acquires.
  ASSERT_EQ(SetAcquisitionMode(5), QCAM_SUCCESS);
  // Mode 5 runs until aborted, so the camera is certain to be still acquiring at the next call.
  ASSERT_EQ(StartAcquisition(), QCAM_SUCCESS);
  EXPECT_EQ(SetDDGTimes(1, 2, 3), QCAM_ACQUIRING);
  ASSERT_EQ(AbortAcquisition(), QCAM_SUCCESS);
  // The same times as before the abort, which shows that the refusal was due to the acquisition
  // and not to the values.
  EXPECT_EQ(SetDDGTimes(1, 2, 3), QCAM_SUCCESS);
  // The plain capability-less functions of other families.
  EXPECT_EQ(SetEMCCDGain(0), QCAM_NOT_SUPPORTED);
  // The first argument 0 asks for crop to be off, and even that is refused on a family without the
  // capability.
  EXPECT_EQ(SetIsolatedCropModeEx(0, 1, 1, 1, 1, 1, 1), QCAM_NOT_SUPPORTED);
}
