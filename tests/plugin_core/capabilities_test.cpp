// The capability report on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "quorin_fixture.h"

namespace {

using quorin_test::QuorinTest;

// Full report of a record with unnamed bits (0x80 of the acquisition modes),
// repeated rows and a mask of 0.
const char kGolden[] = R"GOLDEN(Camera capabilities:
   AcqModes:     0xff
   ReadModes:    0x2b
   TriggerModes: 0x1b
   CameraType:   0x15
   PixelMode:    0x0
   SetFunctions: 0xa00042
   GetFunctions: 0x0
   Features:     0x8000009f

Acquisition Modes:
   Single Scan Acquisition Mode available
   Video (Run Till Abort) Acquisition Mode available
   Accumulation Acquisition Mode available
   Kinetic Series Acquisition Mode available
   Frame Transfer Acquisition Mode available
   Fast Kinetics Acquisition Mode available
   Overlap Acquisition Mode available
Read Modes:
   Full Image Read Mode available
   Sub Image Read Mode available
   Single track Read Mode not available
   Full Vertical Binning Read Mode available
   Multi Track Read Mode not available
   Random-Track Read Mode available
Read Modes compatible with Frame Transfer mode:
   Full Image Read Mode available
   Sub Image Read Mode not available
   Single track Read Mode not available
   Full Vertical Binning Read Mode not available
   Multi Track Read Mode not available
   Random-Track Read Mode not available
Set Functions:
   SetVSSpeed not available
   SetHSSpeed available
   SetTemperature not available
   SetMCPGain not available
   SetEMCCDGain not available
   SetBaselineClamp not available
   SetVSAmplitude available
   SetHighCapacity not available
   SetBaselineOffset not available
   SetPreAmpGain not available
   SetCropMode and SetIsolatedCropMode not available
   SetDMAParameters not available
   SetMultiTrackHBin not available
   SetMultiTrackHRange not available
   SetRandomTracks,  SetComplexImage not available
   SetEMAdvanced not available
   SetGateMode not available
   SetDDGGateTime not available
   SetDDGIOC not available
   SetDDGIntelligate not available
   SetDDGInsertionDelay not available
   SetDDGGateStep available
   SetDDGGateStep available
   SetExternalTriggerTermination not available
   SetHSSpeed available
   SetSpoolThreadCount not available
   SetReadoutRegisterPacking not available
   SetNumberPrescans not available
   SetDDGWidthStepCoefficients not available
   SetIsolatedCropModeEx not available
Get Functions:
   GetTemperature not available
   GetTemperatureRange not available
   GetDetector not available
   GetEMCCDGain not available
   GetGateMode not available
   GetDDGGateTime not available
   GetDDGIOC not available
   GetDDGIntelligate not available
   GetDDGInsertionDelay not available
   GetPhosphorStatus not available
   GetBaselineClamp not available
Features:
   GetStatus available
   SetDriverEvent available
   SetSpool available
   SetShutter available
   SetShutterEx available
   SetSaturationEvent not available
   SetFanMode available
   GetTemperature not available
   SetMetaData not available
   SetIOLevel not available
   SetPhotonCounting not available
   SetCountConvertMode not available
   SetDualExposureMode not available
   QA_Initialize not available
   Filter_SetMode not available
   PostProcessNoiseFilter not available
   SetDriverEvent not available
   SetCameraLinkMode not available
   SetDriverEvent not available
   SetSensorPortMode not available
   EnableSensorCompensation not available
   SetIRIGModulation available
)GOLDEN";

// Fills the record behind kGolden, so a value changed here needs the matching lines of the golden
// text changed with it. The braces zero the record first, so a field that is not set below reads
// as 0.
QUORINCAPS sample_caps() {
  QUORINCAPS c{};
  c.ulSize = sizeof c;
  c.ulAcqModes = 0xff;
  // 0x2b is 0x1 + 0x2 + 0x8 + 0x20. The six read mode rows follow the bits upwards from 0x1, so
  // the golden text has the third (0x4) and the fifth (0x10) not available.
  c.ulReadModes = 0x2b;
  c.ulTriggerModes = 0x1b;
  // Set in decimal but reported in hexadecimal: 21 appears as 0x15.
  c.ulCameraType = 21;
  c.ulPixelMode = 0;
  // Four bits: 0x2, 0x40, 0x200000 and 0x800000. They give five available rows, because the
  // SetDDGGateStep row is in the table twice.
  c.ulSetFunctions = 0xa00042;
  c.ulGetFunctions = 0;
  // Bits 0 to 4, 7 and 31, hence seven available rows among the features. Bit 31 also exercises
  // the top of the 32-bit mask.
  c.ulFeatures = 0x8000009f;
  // Has no line of its own in the header block; it shows only in the rows on Frame Transfer, where
  // just Full Image is available.
  c.ulFTReadModes = 0x1;
  c.ulEMGainCapability = 0x7;  // not part of the report
  return c;
}

// Blank lines are kept as empty strings, so positions match the report. A newline at the very end
// adds no extra element, which means the split alone cannot tell whether that newline was there.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class CapabilityReportTest : public QuorinTest {
 protected:
  // Takes an untyped pointer like the method it calls, so a test can also pass nullptr. Whatever
  // is written to standard output between the two capture calls becomes the result; each start of
  // a capture must be paired with its end.
  std::string report(void* record) {
    testing::internal::CaptureStdout();
    cam().camera_print_capabilities(record);
    return testing::internal::GetCapturedStdout();
  }
};

// Under the test runner standard output is a pipe: no escape sequences.
TEST_F(CapabilityReportTest, PlainReportMatchesLineForLine) {
  QUORINCAPS c = sample_caps();
  const std::string out = report(&c);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  auto got = split_lines(out), want = split_lines(kGolden);
  // Fatal on purpose: the loop below indexes both vectors with the size of one.
  ASSERT_EQ(got.size(), want.size()) << out;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
  // Compares the raw text as well, which catches a missing or extra final newline that the line
  // split hides.
  EXPECT_EQ(out, kGolden);
  EXPECT_TRUE(lines().empty()) << "the report does not go to the diagnostic printer";
}

TEST_F(CapabilityReportTest, RepeatedRowsAndSharedTextsEachPrintTheirOwnLine) {
  QUORINCAPS c = sample_caps();
  auto got = split_lines(report(&c));
  // Compares whole lines, indentation included, so an "available" line is not counted for its "not
  // available" twin. It holds got by reference and therefore sees the second report assigned
  // below.
  auto count = [&](const std::string& l) { return std::count(got.begin(), got.end(), l); };
  EXPECT_EQ(count("   SetDDGGateStep available"), 2);
  EXPECT_EQ(count("   SetHSSpeed available"), 2);  // bits 0x2 and 0x800000
  EXPECT_EQ(count("   SetDriverEvent available"), 1);  // 0x2 set
  EXPECT_EQ(count("   SetDriverEvent not available"), 2);  // 0x2000000 and 0x10000000 clear
  // One row in the get functions (mask 0), one in the features (0x200 clear).
  EXPECT_EQ(count("   GetTemperature not available"), 2);
  EXPECT_EQ(count("   GetTemperature available"), 0);

  // With only 0x2 left, the two SetHSSpeed rows must differ: the one for 0x2 stays available and
  // the one for 0x800000 does not.
  c.ulSetFunctions = 0x2;
  got = split_lines(report(&c));
  EXPECT_EQ(count("   SetHSSpeed available"), 1);
  EXPECT_EQ(count("   SetHSSpeed not available"), 1);
  EXPECT_EQ(count("   SetDDGGateStep not available"), 2);
}

TEST_F(CapabilityReportTest, AZeroMaskPrintsEveryRowNotAvailable) {
  QUORINCAPS c{};
  auto got = split_lines(report(&c));
  int rows = 0;
  for (auto& l : got) {
    // Rows are indented by three spaces and contain no colon. Section titles fail the first test,
    // the mask lines of the header block fail the second.
    if (l.rfind("   ", 0) != 0 || l.find(':') != std::string::npos) continue;
    ++rows;
    EXPECT_TRUE(l.ends_with(" not available")) << l;
  }
  // Rows per section in printing order: acquisition, read, read with Frame Transfer, set
  // functions, get functions, features; 82 in total. A row added to a table changes its term here.
  EXPECT_EQ(rows, 7 + 6 + 6 + 30 + 11 + 22);
  EXPECT_EQ(got[1], "   AcqModes:     0x0");
}

TEST_F(CapabilityReportTest, MasksArePublished) {
  QUORINCAPS c = sample_caps();
  // As a signed value this is -2147483647, so the property must keep the bit pattern, not the
  // magnitude.
  c.ulFeatures = 0x80000001;  // taken as a signed 32-bit value
  report(&c);
  EXPECT_EQ(cam().setfuncs_.value(), 0xa00042);
  EXPECT_EQ(cam().features_.value(), static_cast<int>(0x80000001u));
}

TEST_F(CapabilityReportTest, NullRecordPrintsNothingAndPublishesNothing) {
  // Values other than 0, so that publishing an empty record would show as a change.
  cam().setfuncs_.set_value(5);
  cam().features_.set_value(6);
  EXPECT_EQ(report(nullptr), "");
  EXPECT_EQ(cam().setfuncs_.value(), 5);
  EXPECT_EQ(cam().features_.value(), 6);
}

}  // namespace
