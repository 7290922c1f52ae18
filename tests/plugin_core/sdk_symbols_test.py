"""The plug-in (and the server around it) links only the camera-library calls
that every camera library has. A library without one of the others, the
camera maker's for instance, could not be loaded with the plug-in at all
(the server opens it with RTLD_NOW). Any other call is optional and looked up
at run time.

    /usr/bin/python3 sdk_symbols_test.py QCAMSDK_H SIMULATOR_SO PLUGIN_SO [OTHER_BINARY...]

A symbol belongs to the camera library when qcamsdk.h declares it or the
simulator (built as the camera library) defines it. Every such symbol that
PLUGIN_SO or an OTHER_BINARY leaves undefined must be on REQUIRED.
"""
import re
import shutil
import subprocess
import sys

# The calls every camera library has, by family.
REQUIRED = {
    "discovery and start-up": [
        "GetAvailableCameras", "GetCameraHandle", "SetCurrentCamera", "Initialize", "GetCameraSerialNumber",
        "ShutDown"],
    "description": [
        "GetCapabilities", "GetHeadModel", "GetDetector", "GetBitDepth", "GetNumberHSSpeeds", "GetHSSpeed",
        "GetNumberVSSpeeds", "GetVSSpeed", "GetNumberPreAmpGains", "GetPreAmpGain", "GetNumberAmp",
        "GetTemperatureRange", "GetEMGainRange", "GetMCPGainRange", "GetShutterMinTimes", "IsTriggerModeAvailable",
        "GetAcquisitionTimings", "GetDDGIOCPulses"],
    "acquisition": [
        "PrepareAcquisition", "StartAcquisition", "AbortAcquisition", "GetStatus", "WaitForAcquisition",
        "CancelWait", "GetAcquiredData16", "GetMostRecentImage16", "SetBaselineClamp"],
    "modes and geometry": [
        "SetReadMode", "SetAcquisitionMode", "SetImage", "SetSingleTrack", "SetMultiTrack", "SetRandomTracks",
        "SetIsolatedCropMode", "SetIsolatedCropModeEx"],
    "timing": [
        "SetExposureTime", "SetNumberAccumulations", "SetAccumulationCycleTime", "SetKineticCycleTime", "SetDDGIOC",
        "SetDDGIOCFrequency"],
    "trigger and shutter": ["SetTriggerMode", "SetDDGTriggerMode", "SetFastExtTrigger", "SetShutter", "SetShutterEx"],
    "intensifier": [
        "SetMCPGain", "SetDDGGain", "SetMCPGating", "SetGate", "SetGateMode", "SetDDGGateTime", "SetDDGTimes",
        "SetDDGGateStep", "SetDDGInsertionDelay", "SetDDGIntelligate"],
    "readout electronics": [
        "SetHSSpeed", "SetVSSpeed", "SetPreAmpGain", "SetOutputAmplifier", "SetEMCCDGain", "SetEMGainMode",
        "SetEMAdvanced", "SetVSAmplitude", "SetHighCapacity"],
    "thermal": ["CoolerON", "CoolerOFF", "SetTemperature", "GetTemperatureF", "SetFanMode"],
}
REQUIRED_NAMES = {name for names in REQUIRED.values() for name in names}

PROTOTYPE = re.compile(r"^unsigned int (\w+)\(", re.MULTILINE)
OPTIONAL_SECTION = "/* ---- optional calls"


def nm(path, *options):
    """(type, name) of the dynamic symbols of a binary, versions stripped."""
    out = subprocess.run(["nm", "-D", *options, path], check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            symbols.append((parts[-2], parts[-1].split("@")[0]))
    return symbols


def header_calls(header_text):
    """Functions qcamsdk.h declares before and in its optional section."""
    start = header_text.find(OPTIONAL_SECTION)
    assert start > 0, "qcamsdk.h has no optional section"
    return set(PROTOTYPE.findall(header_text[:start])), set(re.findall(r"\b(\w+)\(", header_text[start:]))


def main():
    if shutil.which("nm") is None:
        print("skipped: nm (binutils) not found")
        return 0
    header, simulator, plugin, *others = sys.argv[1:]
    with open(header, encoding="utf-8") as f:
        required_in_header, optional_in_header = header_calls(f.read())
    failures = []

    # The header's required part is exactly the list; the rest of its calls
    # are optional ones.
    if required_in_header != REQUIRED_NAMES:
        failures.append("qcamsdk.h declares outside its optional section: %s; the required calls are: %s"
                        % (sorted(required_in_header - REQUIRED_NAMES), sorted(REQUIRED_NAMES - required_in_header)))

    library = {name for kind, name in nm(simulator, "--defined-only") if kind in "TDBR"}
    library |= required_in_header | optional_in_header
    for binary in [plugin, *others]:
        undefined = {name for _, name in nm(binary, "--undefined-only")}
        extra = sorted((undefined & library) - REQUIRED_NAMES)
        if extra:
            failures.append("%s links camera-library calls that not every camera library has: %s "
                            "(look them up at run time, see library/camera/quorin/sdk/optional_calls.h)"
                            % (binary, ", ".join(extra)))
        if binary == plugin and not {"GetStatus", "StartAcquisition"} <= undefined:
            failures.append("%s: nm lists none of the camera calls the plug-in makes" % binary)

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("every camera-library call linked is a required one")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
