// What the layers above the location know of each property of the camera
// object, declared once: unit, display group, setting or reading, the
// capability the camera must have for it, its key and type in frame
// metadata, its display format. The server, its front ends, the frame
// metadata and the configuration reference read these, never the names.
#include "eq_quorin.h"
#include "varox/property_info.h"

namespace {

using varox::MetaType;
using varox::PropertyDeclaration;

// The intensifier's gating, gain and delay generator go with the intensified
// families, which have the MCP set functions.
constexpr std::uint32_t kIntensifier = AC_SETFUNCTION_MCPGAIN | AC_SETFUNCTION_GATEMODE | AC_SETFUNCTION_DDGTIMES;
constexpr std::uint32_t kMcp = AC_SETFUNCTION_MCPGAIN;
constexpr std::uint32_t kEm = AC_SETFUNCTION_EMCCDGAIN;
constexpr std::uint32_t kShutter = AC_FEATURES_SHUTTER | AC_FEATURES_SHUTTEREX;
constexpr std::uint32_t kCrop = AC_SETFUNCTION_CROPMODE | AC_SETFUNCTION_EXTENDED_CROPMODE;

// Field order: unit, group, setting, needs_set_functions, needs_features, key, meta, format.
constexpr PropertyDeclaration kDeclarations[] = {
    // base camera property set
    {"PICINBUFFER", {"", "acquisition", false}},
    {"CAMGAIN", {"", "intensifier", true, kMcp}},
    {"PHOSPHORDECAY", {"", "intensifier", true, kIntensifier}},
    {"MCPGAIN", {"", "intensifier", true, kIntensifier, 0, "mcp_gain", MetaType::integer}},
    {"LOOPS", {"", "acquisition", true}},
    {"EXPOSURE", {"s", "acquisition", true, 0, 0, "exposure_s", MetaType::number, "%.6f"}},
    {"GTDELAY", {"ns", "intensifier", true, kIntensifier, 0, "gate_delay", MetaType::number}},
    {"GTWIDTH", {"ns", "intensifier", true, kIntensifier, 0, "gate_width", MetaType::number}},
    {"GTSTEP", {"ns", "intensifier", true, kIntensifier}},
    {"GTMODE", {"", "intensifier", true, kIntensifier, 0, "gate_mode", MetaType::integer}},
    {"MCPGATE", {"", "intensifier", true, kMcp, 0, "mcp_gate", MetaType::integer}},
    {"SHUTTER", {"", "trigger", true, 0, kShutter, "shutter", MetaType::text}},
    {"TEMP.SET", {"°C", "cooling", true, AC_SETFUNCTION_TEMPERATURE, 0, "set_point_c", MetaType::number, "%.2f"}},
    {"TEMP.RB", {"°C", "cooling", false, 0, 0, "temperature_c", MetaType::number, "%.2f"}},
    {"TEMP.MIN", {"°C", "cooling", false, 0, 0, "temperature_min_c", MetaType::none, "%.2f"}},
    {"TEMP.MAX", {"°C", "cooling", false, 0, 0, "temperature_max_c", MetaType::none, "%.2f"}},
    {"TEMP.STS", {"", "cooling", false, 0, 0, "temperature_status", MetaType::text}},
    // the camera object's own
    {"IMGRATE", {"ms", "status", false, 0, 0, "frame_period_ms"}},
    {"UPDSETS", {"ms", "status", false, 0, 0, "settings_cycle_ms"}},
    {"DDG.STEP", {"", "intensifier", true, AC_SETFUNCTION_GATESTEP}},
    {"DDG.INDEL", {"", "intensifier", true, AC_SETFUNCTION_INSERTION_DELAY}},
    {"DDG.INTL", {"", "intensifier", true, AC_SETFUNCTION_INTELLIGATE}},
    {"DDG.DELAYNS", {"ns", "intensifier", true, AC_SETFUNCTION_DDGTIMES}},
    {"DDG.DELAYPS", {"ps", "intensifier", true, AC_SETFUNCTION_DDGTIMES}},
    {"DDG.PWDTH", {"ps", "intensifier", true, AC_SETFUNCTION_DDGTIMES}},
    {"N.ACCUM", {"", "acquisition", true, 0, 0, "accumulations", MetaType::integer}},
    {"TIME.ACCUM", {"s", "acquisition", true, 0, 0, "accumulation_cycle_s", MetaType::number, "%.6f"}},
    {"ONCHIP.ON", {"", "acquisition", true, kIntensifier}},
    {"ONCHIP.FREQ", {"Hz", "acquisition", true, kIntensifier}},
    {"ONCHIP.PULS", {"", "acquisition", false, kIntensifier}},
    {"HS.NUM", {"", "readout", false}},
    {"HS.CUR", {"", "readout", true, AC_SETFUNCTION_HREADOUT}},
    {"HS.VAL", {"", "readout", false, 0, 0, "hs_speed", MetaType::text}},
    {"VS.NUM", {"", "readout", false}},
    {"VS.CUR", {"", "readout", true, AC_SETFUNCTION_VREADOUT}},
    {"VS.VAL", {"", "readout", false, 0, 0, "vs_speed", MetaType::text}},
    {"PREAMP.GAIN.NUM", {"", "readout", false}},
    {"PREAMP.GAIN.CUR", {"", "readout", true, AC_SETFUNCTION_PREAMPGAIN}},
    {"PREAMP.GAIN.VAL", {"", "readout", false, 0, 0, "preamp_gain", MetaType::text}},
    {"AMP.NUM", {"", "readout", false}},
    {"AMP.CUR", {"", "readout", true}},
    {"AMP.VAL", {"", "readout", false}},
    {"CROP.MODE", {"", "geometry", true, kCrop, 0, "crop_mode", MetaType::integer}},
    {"FAN.MODE", {"", "cooling", true, 0, AC_FEATURES_MIDFANCONTROL}},
    {"HIGHCAP.MODE", {"", "readout", true, AC_SETFUNCTION_HIGHCAPACITY}},
    {"CAMERA.TYPE", {"", "status", false, 0, 0, "camera_model", MetaType::text}},
    {"COOLER.ON", {"", "cooling", true, 0, 0, "cooler_on"}},
    {"EMCCD.GAIN.MODE", {"", "readout", true, kEm, 0, "em_gain_mode", MetaType::integer}},
    {"EMCCD.GAIN.MODE.NAME", {"", "readout", false, kEm, 0, "em_gain_mode_name", MetaType::text}},
    {"EMCCD.GAIN.VAL", {"", "readout", true, kEm, 0, "em_gain", MetaType::integer}},
    {"EMCCD.GAIN.RANGE", {"", "readout", false, kEm}},
    {"EMCCD.HIGH.ON", {"", "readout", true, kEm}},
    {"VSA.VOL.VAL", {"", "readout", true, AC_SETFUNCTION_VSAMPLITUDE}},
    {"VSA.VOL.NAME", {"", "readout", false, AC_SETFUNCTION_VSAMPLITUDE}},
    {"SHUTTER.EX", {"", "trigger", true, 0, kShutter}},
    {"SHUTTER.MIN.TIME", {"", "trigger", false, 0, kShutter}},
    {"FEATURES.AVAILABLE", {"", "status", false}},
    {"SETFUNC.AVAILABLE", {"", "status", false}},
};

}  // namespace

std::span<const varox::PropertyDeclaration> EqFctQuorin::declarations() { return kDeclarations; }

void EqFctQuorin::declare_properties() { varox::declare_properties(*this, declarations()); }
