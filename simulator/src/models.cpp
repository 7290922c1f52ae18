// The camera families: one table entry each. Behaviour elsewhere in the
// simulator follows from these numbers and the capability record.
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qcamsim/control.h"

namespace qcamsim {
namespace {

// All nine parameters have the same type, so two masks in the wrong order still compile; check the
// position of each one when editing a family. The value-initialised record leaves any field not
// assigned here at zero.
QUORINCAPS make_caps(uint32_t acq, uint32_t read, uint32_t trig, uint32_t type, uint32_t set,
                     uint32_t get, uint32_t feat, uint32_t em, uint32_t ft_read) {
  QUORINCAPS c{};
  c.ulSize = sizeof(QUORINCAPS);
  c.ulAcqModes = acq;
  c.ulReadModes = read;
  c.ulTriggerModes = trig;
  c.ulCameraType = type;
  c.ulPixelMode = 0x2;  // 16 bit pixels
  c.ulSetFunctions = set;
  c.ulGetFunctions = get;
  c.ulFeatures = feat;
  c.ulPCICard = 0;
  c.ulEMGainCapability = em;
  c.ulFTReadModes = ft_read;
  c.ulFeatures2 = 0;
  return c;
}

// Kite spells out its own shorter list instead, without multi-track and random track.
constexpr uint32_t kAllReadModes = AC_READMODE_FULLIMAGE | AC_READMODE_SUBIMAGE |
                                   AC_READMODE_SINGLETRACK | AC_READMODE_FVB |
                                   AC_READMODE_MULTITRACK | AC_READMODE_RANDOMTRACK;
// Used by every family in the table, as is kReadout, so a bit added to either one is reported by
// all of them.
constexpr uint32_t kBasicGets = AC_GETFUNCTION_TEMPERATURE | AC_GETFUNCTION_TEMPERATURERANGE |
                                AC_GETFUNCTION_DETECTORSIZE;
constexpr uint32_t kReadout = AC_SETFUNCTION_VREADOUT | AC_SETFUNCTION_HREADOUT |
                              AC_SETFUNCTION_TEMPERATURE | AC_SETFUNCTION_PREAMPGAIN;

// EM gain mode bits of ulEMGainCapability: 8 bit DAC, 12 bit DAC, linear, real gain.
constexpr uint32_t kEMAllModes = 0x1 | 0x2 | 0x4 | 0x8;

// The intensified family: besides the intensified flag it has the MCP gain range, the gate and the
// delay generator bits, which no other family sets. The capability bits and the numbers below
// describe the same camera and have to be changed together.
Model vega() {
  Model m;
  m.head_model = "VG-110";
  m.intensified = true;
  m.caps = make_caps(
      AC_ACQMODE_SINGLE | AC_ACQMODE_VIDEO | AC_ACQMODE_ACCUMULATE | AC_ACQMODE_KINETIC,
      kAllReadModes,
      AC_TRIGGERMODE_INTERNAL | AC_TRIGGERMODE_EXTERNAL | AC_TRIGGERMODE_EXTERNALSTART |
          AC_TRIGGERMODE_CONTINUOUS,
      AC_CAMERATYPE_VEGA,
      kReadout | AC_SETFUNCTION_MCPGAIN | AC_SETFUNCTION_BASELINECLAMP | AC_SETFUNCTION_GATEMODE |
          AC_SETFUNCTION_DDGTIMES | AC_SETFUNCTION_IOC | AC_SETFUNCTION_INTELLIGATE |
          AC_SETFUNCTION_INSERTION_DELAY | AC_SETFUNCTION_GATESTEP |
          AC_SETFUNCTION_TRIGGERTERMINATION,
      kBasicGets | AC_GETFUNCTION_GATEMODE | AC_GETFUNCTION_DDGTIMES | AC_GETFUNCTION_IOC |
          AC_GETFUNCTION_INTELLIGATE | AC_GETFUNCTION_INSERTION_DELAY |
          AC_GETFUNCTION_PHOSPHORSTATUS,
      AC_FEATURES_POLLING | AC_FEATURES_EVENTS | AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX |
          AC_FEATURES_FANCONTROL | AC_FEATURES_TEMPERATUREDURINGACQUISITION,
      0, 0);
  m.width = 1024;
  m.height = 1024;
  // Reported as microseconds per pixel: 5 MHz, 3 MHz, 1 MHz.
  m.hs_speeds = {{0.2f, 0.333333f, 1.0f}};
  // Tells that the speeds are periods, not rates in MHz: 0.2 us per pixel is 5 MHz. The rising
  // numbers therefore still run from fastest to slowest, like the falling rates of the families
  // without this flag.
  m.hs_reported_as_period = true;
  // Has the same shape as hs_speeds, entry for entry: the 0.2 us speed has 25 electrons of noise,
  // the 1 us speed 8. A speed added to one table needs its noise in the other.
  m.read_noise_e = {{25.0f, 15.0f, 8.0f}};
  m.vs_speeds = {1.2f, 2.4f, 4.8f};
  m.preamp_gains = {1.0f, 2.0f, 4.0f};
  m.temp_min = -40;
  m.temp_max = 20;
  // Has to lie between temp_min and temp_max, here -40 to 20.
  m.default_set_point = -25;
  m.mcp_gain_low = 0;
  m.mcp_gain_high = 4095;
  m.shutter_closing_ms = 8;
  m.shutter_opening_ms = 8;
  m.exposure_quantum_s = 1e-6;
  // At unit gain 1000 electrons add 1000 / 5 = 200 ADU to the baseline of 500, so such a pixel
  // reads about 700 before noise.
  m.electrons_per_adu = 5.0;
  m.baseline_adu = 500.0;
  m.dark_current_e_s = 40.0;
  m.peak_flux_e_s = 2000.0;  // photoelectrons before the intensifier
  m.cool_rate_c_min = 8.0;
  return m;
}

// A family with two outputs and no EM gain: the EM capability mask is 0 and the EM ranges are left
// at their defaults.
Model dune() {
  Model m;
  m.head_model = "DN-220";
  m.caps = make_caps(
      AC_ACQMODE_SINGLE | AC_ACQMODE_VIDEO | AC_ACQMODE_ACCUMULATE | AC_ACQMODE_KINETIC,
      kAllReadModes,
      AC_TRIGGERMODE_INTERNAL | AC_TRIGGERMODE_EXTERNAL | AC_TRIGGERMODE_EXTERNALSTART |
          AC_TRIGGERMODE_BULB | AC_TRIGGERMODE_CONTINUOUS,
      AC_CAMERATYPE_DUNE,
      kReadout | AC_SETFUNCTION_BASELINECLAMP | AC_SETFUNCTION_HIGHCAPACITY |
          AC_SETFUNCTION_HORIZONTALBIN | AC_SETFUNCTION_MULTITRACKHRANGE |
          AC_SETFUNCTION_RANDOMTRACKNOGAPS,
      kBasicGets | AC_GETFUNCTION_BASELINECLAMP,
      AC_FEATURES_POLLING | AC_FEATURES_EVENTS | AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX |
          AC_FEATURES_FANCONTROL | AC_FEATURES_MIDFANCONTROL |
          AC_FEATURES_TEMPERATUREDURINGACQUISITION,
      0, 0);
  m.width = 1024;
  m.height = 256;
  // One inner list per output, in MHz, and the lists differ in length. A speed index has meaning
  // only together with its output: index 1 is 1 MHz on the first and 50 kHz on the second, and
  // index 2 exists only on the first.
  m.hs_speeds = {{3.0f, 1.0f, 0.05f}, {1.0f, 0.05f}};
  m.read_noise_e = {{12.0f, 7.0f, 3.5f}, {9.0f, 4.0f}};
  m.vs_speeds = {8.25f, 16.25f, 32.25f};
  m.preamp_gains = {1.0f, 2.0f, 4.0f};
  m.temp_min = -100;
  m.temp_max = 20;
  m.default_set_point = -60;
  m.shutter_closing_ms = 10;
  m.shutter_opening_ms = 10;
  m.exposure_quantum_s = 5e-6;
  m.electrons_per_adu = 4.0;
  m.baseline_adu = 300.0;
  m.dark_current_e_s = 150.0;
  m.peak_flux_e_s = 30000.0;
  m.cool_rate_c_min = 12.0;
  return m;
}

// The plainest capability set: it lacks the external start and continuous triggers, the track
// modes other than single track, and the bit for reading the temperature during an acquisition.
// Code that assumes these is exercised by choosing this family.
Model kite() {
  Model m;
  m.head_model = "KT-330";
  m.caps = make_caps(
      AC_ACQMODE_SINGLE | AC_ACQMODE_VIDEO | AC_ACQMODE_ACCUMULATE | AC_ACQMODE_KINETIC,
      AC_READMODE_FULLIMAGE | AC_READMODE_SUBIMAGE | AC_READMODE_SINGLETRACK | AC_READMODE_FVB,
      AC_TRIGGERMODE_INTERNAL | AC_TRIGGERMODE_EXTERNAL | AC_TRIGGERMODE_BULB,
      AC_CAMERATYPE_KITE, kReadout | AC_SETFUNCTION_BASELINECLAMP, kBasicGets,
      AC_FEATURES_POLLING | AC_FEATURES_EVENTS | AC_FEATURES_SHUTTER | AC_FEATURES_FANCONTROL, 0,
      0);
  m.width = 2048;
  // With width this gives 4,194,304 pixels, so a full unbinned frame takes about 4.2 s to digitise
  // at 1 MHz and about 84 s at 50 kHz, before row shifts and overhead.
  m.height = 2048;
  m.hs_speeds = {{1.0f, 0.05f}};
  m.read_noise_e = {{9.0f, 3.0f}};
  m.vs_speeds = {19.0f, 38.0f};
  m.preamp_gains = {1.0f, 2.0f, 4.0f};
  m.temp_min = -70;
  m.temp_max = 20;
  m.default_set_point = -40;
  m.shutter_closing_ms = 25;
  m.shutter_opening_ms = 20;
  // The coarsest exposure step in the table, 100 us, against 1 to 10 us for the others.
  m.exposure_quantum_s = 100e-6;
  // Only this family sets an overhead; the others keep the default of Model.
  m.readout_overhead_us = 2000.0;
  m.electrons_per_adu = 2.0;
  m.baseline_adu = 1000.0;
  m.dark_current_e_s = 60.0;
  m.peak_flux_e_s = 15000.0;
  m.cool_rate_c_min = 6.0;
  return m;
}

// An EM family with frame transfer. The frame transfer read modes passed last are a subset of its
// read modes: full image, sub-image and FVB, without the track modes.
Model exa() {
  Model m;
  m.head_model = "EX-440";
  m.caps = make_caps(
      AC_ACQMODE_SINGLE | AC_ACQMODE_VIDEO | AC_ACQMODE_ACCUMULATE | AC_ACQMODE_KINETIC |
          AC_ACQMODE_FRAMETRANSFER,
      kAllReadModes,
      AC_TRIGGERMODE_INTERNAL | AC_TRIGGERMODE_EXTERNAL | AC_TRIGGERMODE_EXTERNAL_FVB_EM |
          AC_TRIGGERMODE_CONTINUOUS | AC_TRIGGERMODE_EXTERNALSTART | AC_TRIGGERMODE_BULB,
      AC_CAMERATYPE_EXA,
      kReadout | AC_SETFUNCTION_EMCCDGAIN | AC_SETFUNCTION_BASELINECLAMP |
          AC_SETFUNCTION_VSAMPLITUDE | AC_SETFUNCTION_CROPMODE | AC_SETFUNCTION_HORIZONTALBIN |
          AC_SETFUNCTION_EMADVANCED,
      kBasicGets | AC_GETFUNCTION_EMCCDGAIN,
      AC_FEATURES_POLLING | AC_FEATURES_EVENTS | AC_FEATURES_SPOOLING | AC_FEATURES_SHUTTER |
          AC_FEATURES_SHUTTEREX | AC_FEATURES_FANCONTROL | AC_FEATURES_MIDFANCONTROL |
          AC_FEATURES_TEMPERATUREDURINGACQUISITION | AC_FEATURES_SATURATIONEVENT,
      kEMAllModes, AC_READMODE_FULLIMAGE | AC_READMODE_SUBIMAGE | AC_READMODE_FVB);
  m.width = 1024;
  m.height = 1024;
  m.hs_speeds = {{10.0f, 5.0f, 3.0f, 1.0f}, {3.0f, 1.0f, 0.08f}};  // EM, conventional
  m.read_noise_e = {{60.0f, 40.0f, 30.0f, 20.0f}, {12.0f, 8.0f, 4.0f}};
  // Index of the EM row in hs_speeds and read_noise_e. It has to follow if the rows are reordered,
  // as in exa_ultra, where the EM row comes second.
  m.em_amplifier = 0;
  m.vs_speeds = {0.3f, 0.5f, 0.9f, 1.7f, 3.3f};
  m.preamp_gains = {1.0f, 2.2f, 4.6f};
  m.temp_min = -100;
  m.temp_max = 30;
  m.default_set_point = -70;
  // The four entries stand in the order of the bits of kEMAllModes: 8 bit DAC (up to 255), 12 bit
  // DAC (up to 4095), linear, real gain. Each starts with its lowest and highest setting, so
  // linear gain begins at 2 and real gain at 1.
  m.em_ranges[0] = {0, 255, 255};
  m.em_ranges[1] = {0, 4095, 4095};
  m.em_ranges[2] = {2, 300, 1000};
  m.em_ranges[3] = {1, 300, 1000};
  m.shutter_closing_ms = 12;
  m.shutter_opening_ms = 12;
  m.exposure_quantum_s = 10e-6;
  // Goes with the AC_ACQMODE_FRAMETRANSFER bit and the nonzero frame transfer read modes above;
  // the three have to agree.
  m.frame_transfer = true;
  m.electrons_per_adu = 6.0;
  m.baseline_adu = 200.0;
  m.dark_current_e_s = 80.0;
  m.peak_flux_e_s = 10000.0;
  m.cool_rate_c_min = 15.0;
  return m;
}

// Reports everything exa does and more, among it the charge shifting trigger, the baseline offset
// and metadata. The sensor has a quarter of the pixels, and the order of the two outputs is
// reversed.
Model exa_ultra() {
  Model m;
  m.head_model = "EXU-550";
  m.caps = make_caps(
      AC_ACQMODE_SINGLE | AC_ACQMODE_VIDEO | AC_ACQMODE_ACCUMULATE | AC_ACQMODE_KINETIC |
          AC_ACQMODE_FRAMETRANSFER,
      kAllReadModes,
      AC_TRIGGERMODE_INTERNAL | AC_TRIGGERMODE_EXTERNAL | AC_TRIGGERMODE_EXTERNAL_FVB_EM |
          AC_TRIGGERMODE_CONTINUOUS | AC_TRIGGERMODE_EXTERNALSTART | AC_TRIGGERMODE_BULB |
          AC_TRIGGERMODE_EXTERNAL_CHARGESHIFTING,
      AC_CAMERATYPE_EXA_ULTRA,
      kReadout | AC_SETFUNCTION_EMCCDGAIN | AC_SETFUNCTION_BASELINECLAMP |
          AC_SETFUNCTION_VSAMPLITUDE | AC_SETFUNCTION_HIGHCAPACITY |
          AC_SETFUNCTION_BASELINEOFFSET | AC_SETFUNCTION_CROPMODE | AC_SETFUNCTION_HORIZONTALBIN |
          AC_SETFUNCTION_MULTITRACKHRANGE | AC_SETFUNCTION_RANDOMTRACKNOGAPS |
          AC_SETFUNCTION_EMADVANCED | AC_SETFUNCTION_EXTENDED_CROPMODE |
          AC_SETFUNCTION_PRESCANS,
      kBasicGets | AC_GETFUNCTION_EMCCDGAIN | AC_GETFUNCTION_BASELINECLAMP,
      AC_FEATURES_POLLING | AC_FEATURES_EVENTS | AC_FEATURES_SPOOLING | AC_FEATURES_SHUTTER |
          AC_FEATURES_SHUTTEREX | AC_FEATURES_FANCONTROL | AC_FEATURES_MIDFANCONTROL |
          AC_FEATURES_TEMPERATUREDURINGACQUISITION | AC_FEATURES_SATURATIONEVENT |
          AC_FEATURES_METADATA | AC_FEATURES_IOCONTROL | AC_FEATURES_COUNTCONVERT,
      kEMAllModes, AC_READMODE_FULLIMAGE | AC_READMODE_SUBIMAGE | AC_READMODE_FVB);
  m.width = 512;
  m.height = 512;
  m.hs_speeds = {{3.0f, 1.0f, 0.08f}, {17.0f, 10.0f, 5.0f, 1.0f}};  // conventional, EM
  m.read_noise_e = {{10.0f, 6.0f, 3.0f}, {90.0f, 55.0f, 35.0f, 18.0f}};
  // The EM output is row 1 here, the one with four speeds up to 17 MHz. With exa's value of 0, the
  // conventional row would be taken for the EM one.
  m.em_amplifier = 1;
  m.vs_speeds = {0.3f, 0.5f, 0.9f, 1.7f, 3.3f};
  m.preamp_gains = {1.0f, 2.0f, 3.0f};
  m.temp_min = -100;
  m.temp_max = 30;
  m.default_set_point = -80;
  m.em_ranges[0] = {0, 255, 255};
  m.em_ranges[1] = {0, 4095, 4095};
  m.em_ranges[2] = {2, 300, 1000};
  m.em_ranges[3] = {1, 300, 1000};
  m.shutter_closing_ms = 10;
  m.shutter_opening_ms = 10;
  m.exposure_quantum_s = 1e-6;
  m.frame_transfer = true;
  m.electrons_per_adu = 5.0;
  m.baseline_adu = 100.0;
  m.dark_current_e_s = 100.0;
  m.peak_flux_e_s = 10000.0;
  m.cool_rate_c_min = 15.0;
  return m;
}

// The only family without AC_FEATURES_EVENTS: it reports polling alone, so it exercises callers
// that cannot rely on driver events.
Model norra() {
  Model m;
  m.head_model = "NR-660";
  m.caps = make_caps(
      AC_ACQMODE_SINGLE | AC_ACQMODE_VIDEO | AC_ACQMODE_ACCUMULATE | AC_ACQMODE_KINETIC,
      kAllReadModes,
      AC_TRIGGERMODE_INTERNAL | AC_TRIGGERMODE_EXTERNAL | AC_TRIGGERMODE_EXTERNALSTART |
          AC_TRIGGERMODE_CONTINUOUS,
      AC_CAMERATYPE_NORRA,
      kReadout | AC_SETFUNCTION_BASELINECLAMP | AC_SETFUNCTION_HORIZONTALBIN |
          AC_SETFUNCTION_MULTITRACKHRANGE,
      kBasicGets,
      AC_FEATURES_POLLING | AC_FEATURES_SHUTTER | AC_FEATURES_FANCONTROL |
          AC_FEATURES_MIDFANCONTROL,
      0, 0);
  m.width = 2000;
  m.height = 256;
  // Reported as microseconds per pixel: 3 MHz, 1 MHz, 50 kHz.
  m.hs_speeds = {{0.333333f, 1.0f, 20.0f}};
  // Without the flag the slowest speed, 20 us per pixel or 50 kHz, would be taken for a rate of 20
  // MHz.
  m.hs_reported_as_period = true;
  m.read_noise_e = {{11.0f, 6.0f, 3.0f}};
  m.vs_speeds = {4.0f, 8.0f, 16.0f};
  m.preamp_gains = {1.0f, 2.0f};
  m.temp_min = -80;
  m.temp_max = 20;
  m.default_set_point = -50;
  m.shutter_closing_ms = 15;
  m.shutter_opening_ms = 10;
  m.exposure_quantum_s = 5e-6;
  m.electrons_per_adu = 3.0;
  m.baseline_adu = 400.0;
  m.dark_current_e_s = 120.0;
  m.peak_flux_e_s = 25000.0;
  m.cool_rate_c_min = 10.0;
  return m;
}

// One row per family: its name in camera lists and its model. A family is its
// row's index; the rows of the families with a Family enumerator stand in
// enumerator order, new families go after them.
struct FamilyRow {
  const char* name;
  // A plain function pointer, which keeps the table constexpr; build_models calls it to make the
  // row's model.
  Model (*model)();
};

// Adding a family takes a builder above and a row at the end here. Name lookup, the family list
// and the models all loop over this table, so they pick up the new row by themselves.
constexpr FamilyRow kFamilies[] = {
    {"vega", vega}, {"dune", dune}, {"kite", kite}, {"exa", exa}, {"exa-ultra", exa_ultra}, {"norra", norra},
};

// Runs at compile time. Swapping the kite and exa rows, for example, makes Family::kite find the
// name "exa" and stops the build. Rows without an enumerator are not checked, and the bounds test
// comes first so that the table is not read past its end.
constexpr bool named_rows_in_enum_order() {
  const std::pair<Family, std::string_view> named[] = {
      {Family::vega, "vega"}, {Family::dune, "dune"},           {Family::kite, "kite"},
      {Family::exa, "exa"},   {Family::exa_ultra, "exa-ultra"}, {Family::norra, "norra"},
  };
  for (const auto& [f, name] : named)
    if (static_cast<std::size_t>(f) >= std::size(kFamilies) ||
        std::string_view(kFamilies[static_cast<std::size_t>(f)].name) != name)
      return false;
  return true;
}
static_assert(named_rows_in_enum_order());

std::size_t index_of(Family f) {
  const auto i = static_cast<std::size_t>(f);
  // With six rows, 5 is the last index accepted and 6 throws. A Family can hold a value without an
  // enumerator, since new rows are reached by a cast index.
  if (static_cast<int>(f) < 0 || i >= std::size(kFamilies))
    throw std::out_of_range("no camera family " + std::to_string(static_cast<int>(f)));
  return i;
}

std::vector<Model> build_models() {
  std::vector<Model> models;
  for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
    models.push_back(kFamilies[i].model());
    // The family is set from the row index, so the builders need not know their own place and
    // cannot disagree with the table.
    models.back().family = static_cast<Family>(i);
  }
  return models;
}

}  // namespace

// The table is built on the first call, which C++ makes safe between threads, and is not changed
// afterwards, so the reference stays valid for later use. An unknown family throws from index_of.
const Model& family_model(Family f) {
  static const std::vector<Model> table = build_models();
  return table[index_of(f)];
}

// Lists rows rather than enumerators, so a family added only as a table row is included. The order
// is that of the table.
const std::vector<Family>& families() {
  static const std::vector<Family> list = [] {
    std::vector<Family> l;
    for (std::size_t i = 0; i < std::size(kFamilies); ++i) l.push_back(static_cast<Family>(i));
    return l;
  }();
  return list;
}

const char* family_name(Family f) { return kFamilies[index_of(f)].name; }

// The match is exact and case-sensitive: "exa" does not find "exa-ultra", and "Vega" finds
// nothing. An unknown name is no exception here; parse_cameras turns it into its error message.
std::optional<Family> family_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFamilies); ++i)
    if (name == kFamilies[i].name) return static_cast<Family>(i);
  return std::nullopt;
}

std::string known_family_names() {
  std::string text;
  for (const FamilyRow& r : kFamilies) {
    // The separator goes in front of every name but the first, which gives "vega, dune, kite" and
    // so on with no trailing comma.
    if (!text.empty()) text += ", ";
    text += r.name;
  }
  return text;
}

}  // namespace qcamsim
