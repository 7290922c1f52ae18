// Capability report printed on standard output at bring-up.
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <vector>

#include "eq_quorin.h"

namespace {

// Prints what the camera and its library can do, one line per named capability, and publishes the
// raw masks as properties. Each row pairs a bit with a name; print_supported() tests the row's bit
// against a flag word and prints the rows in table order. camera_print_capabilities() publishes
// the set function and feature masks, dumps the fields in hex and then walks the fixed tables.
// camera_print_optional_calls() builds its rows at run time and goes through the same printer, so
// both reports look alike.
struct CapabilityMap {
  std::uintptr_t feature_bit;
  const char* description;
};

// Colours only when both output streams are terminals; decided once at load.
const bool is_tty = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);

constexpr char kGreen[] = "\x1b[0;32m";
constexpr char kRed[] = "\x1b[0;31m";
constexpr char kReset[] = "\x1b[0m";

// Rows whose bit is clear are printed too, as "not available". With flags 0x5 and the acquisition
// mode table, Single Scan (0x1) and Accumulation (0x4) are available and the other modes are not.
// A set bit without a row prints nothing.
void print_supported(const std::vector<CapabilityMap>& map, unsigned int flags) {
  std::ostream& out = std::cout;
  for (const CapabilityMap& row : map) {
    out << "   " << row.description << " ";
    if ((flags & row.feature_bit) != 0) {
      if (is_tty) out << kGreen;
    } else {
      if (is_tty) out << kRed;
      out << "not ";
    }
    out << "available\n";
    // The colour is reset on every row, otherwise the next description would inherit it.
    if (is_tty) out << kReset;
  }
  // The closing blank line and the flush happen only on a terminal. Redirected output stays
  // buffered here, which is why the callers flush std::cout themselves.
  if (is_tty) out << kReset << std::endl;
}

const std::vector<CapabilityMap> kAcqModes = {
    {0x1, "Single Scan Acquisition Mode"},     {0x2, "Video (Run Till Abort) Acquisition Mode"},
    {0x4, "Accumulation Acquisition Mode"},    {0x8, "Kinetic Series Acquisition Mode"},
    {0x10, "Frame Transfer Acquisition Mode"}, {0x20, "Fast Kinetics Acquisition Mode"},
    {0x40, "Overlap Acquisition Mode"},
};
// Serves two fields, ulReadModes and ulFTReadModes, so a row added here shows up in both lists.
const std::vector<CapabilityMap> kReadModes = {
    {0x1, "Full Image Read Mode"},   {0x2, "Sub Image Read Mode"},
    {0x4, "Single track Read Mode"}, {0x8, "Full Vertical Binning Read Mode"},
    {0x10, "Multi Track Read Mode"}, {0x20, "Random-Track Read Mode"},
};
// Covers the bits from 0x1 to 0x10000000 without a gap. A higher bit would show only in the hex
// dump.
const std::vector<CapabilityMap> kSetFunctions = {
    {0x1, "SetVSSpeed"},
    {0x2, "SetHSSpeed"},
    {0x4, "SetTemperature"},
    {0x8, "SetMCPGain"},
    {0x10, "SetEMCCDGain"},
    {0x20, "SetBaselineClamp"},
    {0x40, "SetVSAmplitude"},
    {0x80, "SetHighCapacity"},
    {0x100, "SetBaselineOffset"},
    {0x200, "SetPreAmpGain"},
    {0x400, "SetCropMode and SetIsolatedCropMode"},
    {0x800, "SetDMAParameters"},
    {0x1000, "SetMultiTrackHBin"},
    {0x2000, "SetMultiTrackHRange"},
    {0x4000, "SetRandomTracks,  SetComplexImage"},
    {0x8000, "SetEMAdvanced"},
    {0x10000, "SetGateMode"},
    {0x20000, "SetDDGGateTime"},
    {0x40000, "SetDDGIOC"},
    {0x80000, "SetDDGIntelligate"},
    {0x100000, "SetDDGInsertionDelay"},
    {0x200000, "SetDDGGateStep"},
    {0x200000, "SetDDGGateStep"},
    {0x400000, "SetExternalTriggerTermination"},
    {0x800000, "SetHSSpeed"},
    {0x1000000, "SetSpoolThreadCount"},
    {0x2000000, "SetReadoutRegisterPacking"},
    {0x4000000, "SetNumberPrescans"},
    {0x8000000, "SetDDGWidthStepCoefficients"},
    {0x10000000, "SetIsolatedCropModeEx"},
};
// Bits 0x2, 0x10, 0x40, 0x1000 and 0x4000 have no row; if the camera sets one of them, only the
// hex value of GetFunctions shows it.
const std::vector<CapabilityMap> kGetFunctions = {
    {0x1, "GetTemperature"},       {0x4, "GetTemperatureRange"}, {0x8, "GetDetector"},
    {0x20, "GetEMCCDGain"},        {0x80, "GetGateMode"},        {0x100, "GetDDGGateTime"},
    {0x200, "GetDDGIOC"},          {0x400, "GetDDGIntelligate"}, {0x800, "GetDDGInsertionDelay"},
    {0x2000, "GetPhosphorStatus"}, {0x8000, "GetBaselineClamp"},
};
// Several rows may share a name, as SetDriverEvent does, but each reports its own bit. The last
// row uses the top bit of a 32-bit word, which works because both sides of the test are unsigned.
const std::vector<CapabilityMap> kFeatures = {
    {0x1, "GetStatus"},
    {0x2, "SetDriverEvent"},
    {0x4, "SetSpool"},
    {0x8, "SetShutter"},
    {0x10, "SetShutterEx"},
    {0x40, "SetSaturationEvent"},
    {0x80, "SetFanMode"},
    {0x200, "GetTemperature"},
    {0x8000, "SetMetaData"},
    {0x10000, "SetIOLevel"},
    {0x20000, "SetPhotonCounting"},
    {0x40000, "SetCountConvertMode"},
    {0x80000, "SetDualExposureMode"},
    {0x100000, "QA_Initialize"},
    {0x200000, "Filter_SetMode"},
    {0x400000, "PostProcessNoiseFilter"},
    {0x2000000, "SetDriverEvent"},
    {0x8000000, "SetCameraLinkMode"},
    {0x10000000, "SetDriverEvent"},
    {0x20000000, "SetSensorPortMode"},
    {0x40000000, "EnableSensorCompensation"},
    {0x80000000, "SetIRIGModulation"},
};

// Trigger modes, pixel mode and camera type have no table and appear only as hex values in
// camera_print_capabilities().
void print_supported_functions(const QUORINCAPS* caps) {
  std::cout << "Acquisition Modes:\n";
  print_supported(kAcqModes, caps->ulAcqModes);
  std::cout << "Read Modes:\n";
  print_supported(kReadModes, caps->ulReadModes);
  std::cout << "Read Modes compatible with Frame Transfer mode:\n";
  print_supported(kReadModes, caps->ulFTReadModes);
  std::cout << "Set Functions:\n";
  print_supported(kSetFunctions, caps->ulSetFunctions);
  std::cout << "Get Functions:\n";
  print_supported(kGetFunctions, caps->ulGetFunctions);
  std::cout << "Features:\n";
  print_supported(kFeatures, caps->ulFeatures);
}

}  // namespace

void EqFctQuorin::camera_print_capabilities(void* record) {
  if (record == nullptr) return;
  const auto* c = static_cast<const QUORINCAPS*>(record);
  setfuncs_.set_value(static_cast<int>(c->ulSetFunctions));
  // The property is an int, so the cast keeps the bits but not the sign: a mask of 0x80000001
  // reads as -2147483647. Readers have to treat the value as a bit mask.
  features_.set_value(static_cast<int>(c->ulFeatures));
  // family() looks up the traits by camera_type, so the type has to be settled before this method
  // runs; camera_init() does it in that order.
  publish_capabilities(c->ulSetFunctions, c->ulFeatures, family().intensified);

  std::ostream& out = std::cout;
  out << "Camera capabilities:" << std::hex;
  out << "\n   AcqModes:     0x" << c->ulAcqModes;
  out << "\n   ReadModes:    0x" << c->ulReadModes;
  out << "\n   TriggerModes: 0x" << c->ulTriggerModes;
  out << "\n   CameraType:   0x" << c->ulCameraType;
  out << "\n   PixelMode:    0x" << c->ulPixelMode;
  out << "\n   SetFunctions: 0x" << c->ulSetFunctions;
  out << "\n   GetFunctions: 0x" << c->ulGetFunctions;
  out << "\n   Features:     0x" << c->ulFeatures;
  // std::hex stays in force on std::cout until it is undone; without std::dec, integers printed
  // there later would come out in hex.
  out << "\n" << std::dec << std::endl;

  print_supported_functions(c);
  // Writes nothing more; only lets the report reach a redirected output
  // before the bring-up lines that follow it on standard error.
  std::cout.flush();
}

// After the capability report: which optional calls the camera library has,
// in the report's own style.
void EqFctQuorin::camera_print_optional_calls(const quorin_sdk::OptionalCalls& calls) {
  std::vector<CapabilityMap> rows;
  unsigned int flags = 0;
  for (std::size_t i = 0; i < quorin_sdk::kOptionalCalls.size(); ++i) {
    // Row i gets bit i, so the third call is tested with 0x4. The row keeps only the pointer to
    // the name, not a copy.
    rows.push_back({std::uintptr_t{1} << i, quorin_sdk::kOptionalCalls[i].name});
    // The index doubles as the Optional value, so kOptionalCalls and that enumeration have to keep
    // the same order. The flag word is an unsigned int, which leaves room for 32 calls where it
    // has 32 bits.
    if (calls.has(static_cast<quorin_sdk::Optional>(i))) flags |= 1u << i;
  }
  std::cout << "Camera library calls:\n";
  print_supported(rows, flags);
  std::cout.flush();
}
