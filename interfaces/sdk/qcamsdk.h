/* Camera SDK C interface.
 *
 * Every function returns a status code; QCAM_SUCCESS (20002) means success.
 * The SDK acts on one current camera, chosen with SetCurrentCamera(); calls
 * carry no handle. The simulator library implements this header; a site may
 * run on the camera maker's own library instead, which has every call above
 * the optional section at the end.
 */
#ifndef QCAMSDK_H
#define QCAMSDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ------------------------------------------------------- */
#define QCAM_ERROR_CODES 20001
/* Success is not zero, and neither is any other code here, so a result must be compared with this
   constant: a plain if (ret) would take the same branch for success and failure. */
#define QCAM_SUCCESS 20002
#define QCAM_VXDNOTINSTALLED 20003
#define QCAM_ERROR_SCAN 20004
#define QCAM_ERROR_CHECK_SUM 20005
#define QCAM_ERROR_FILELOAD 20006
#define QCAM_UNKNOWN_FUNCTION 20007
#define QCAM_ERROR_VXD_INIT 20008
#define QCAM_ERROR_ADDRESS 20009
#define QCAM_ERROR_PAGELOCK 20010
#define QCAM_ERROR_PAGEUNLOCK 20011
#define QCAM_ERROR_BOARDTEST 20012
#define QCAM_ERROR_ACK 20013
#define QCAM_ERROR_UP_FIFO 20014
#define QCAM_ERROR_PATTERN 20015
/* The numbering has gaps (20016, 20025 and 20027 to 20032 have no name), so a code must be looked
   up by value; a text table indexed by code - 20001 would need empty slots. */
#define QCAM_ACQUISITION_ERRORS 20017
#define QCAM_ACQ_BUFFER 20018
#define QCAM_ACQ_DOWNFIFO_FULL 20019
#define QCAM_PROC_UNKONWN_INSTRUCTION 20020
#define QCAM_ILLEGAL_OP_CODE 20021
#define QCAM_KINETIC_TIME_NOT_MET 20022
#define QCAM_ACCUM_TIME_NOT_MET 20023
#define QCAM_NO_NEW_DATA 20024
#define QCAM_SPOOLERROR 20026
#define QCAM_TEMPERATURE_CODES 20033
#define QCAM_TEMPERATURE_OFF 20034
#define QCAM_TEMPERATURE_NOT_STABILIZED 20035
/* The temperature states are codes of their own, distinct from QCAM_SUCCESS. A caller that takes
   everything but 20002 as a failure would also reject 20036, so temperature results need their own
   cases. */
#define QCAM_TEMPERATURE_STABILIZED 20036
#define QCAM_TEMPERATURE_NOT_REACHED 20037
#define QCAM_TEMPERATURE_OUT_RANGE 20038
#define QCAM_TEMPERATURE_NOT_SUPPORTED 20039
#define QCAM_TEMPERATURE_DRIFT 20040
#define QCAM_GENERAL_ERRORS 20049
#define QCAM_INVALID_AUX 20050
#define QCAM_COF_NOTLOADED 20051
#define QCAM_FPGAPROG 20052
#define QCAM_FLEXERROR 20053
#define QCAM_GPIBERROR 20054
#define QCAM_DATATYPE 20064
#define QCAM_DRIVER_ERRORS 20065
#define QCAM_P1INVALID 20066
#define QCAM_P2INVALID 20067
#define QCAM_P3INVALID 20068
#define QCAM_P4INVALID 20069
#define QCAM_INIERROR 20070
#define QCAM_COFERROR 20071
#define QCAM_ACQUIRING 20072
#define QCAM_IDLE 20073
#define QCAM_TEMPCYCLE 20074
#define QCAM_NOT_INITIALIZED 20075
#define QCAM_P5INVALID 20076
#define QCAM_P6INVALID 20077
#define QCAM_INVALID_MODE 20078
#define QCAM_INVALID_FILTER 20079
#define QCAM_I2CERRORS 20080
#define QCAM_I2CDEVNOTFOUND 20081
#define QCAM_I2CTIMEOUT 20082
/* The Pn codes do not run on in one block. Code - 20065 gives n for P1 to P4 (20066 to 20069), but
   11 for P5 (20076) and 18 for P7, so each needs its own case. */
#define QCAM_P7INVALID 20083
#define QCAM_USBERROR 20089
#define QCAM_IOCERROR 20090
#define QCAM_VRMVERSIONERROR 20091
#define QCAM_ERROR_MAP 20115
#define QCAM_ERROR_UNMAP 20116
#define QCAM_ERROR_MDL 20117
#define QCAM_ERROR_UNMDL 20118
#define QCAM_ERROR_BUFFSIZE 20119
#define QCAM_ERROR_NOHANDLE 20121
#define QCAM_GATING_NOT_AVAILABLE 20130
#define QCAM_FPGA_VOLTAGE_ERROR 20131
#define QCAM_NOCAMERA 20990
#define QCAM_NOT_SUPPORTED 20991

/* ---- capability record -------------------------------------------------- */
typedef struct QUORINCAPS {
  /* Field order and width are the binary layout shared with the loaded library: ulSize lies at
     byte 0, ulSetFunctions at 24, ulFeatures at 32 and ulFeatures2 at 48. Moving or inserting a
     field makes the two sides read different words. */
  uint32_t ulSize;
  uint32_t ulAcqModes;
  uint32_t ulReadModes;
  uint32_t ulTriggerModes;
  uint32_t ulCameraType;
  uint32_t ulPixelMode;
  uint32_t ulSetFunctions;
  uint32_t ulGetFunctions;
  uint32_t ulFeatures;
  uint32_t ulPCICard;
  uint32_t ulEMGainCapability;
  uint32_t ulFTReadModes;
  uint32_t ulFeatures2;
} QUORINCAPS;

#ifdef __cplusplus
/* C++ and C spell the check differently, hence the two branches. It stops the build when a field
   is added, removed or resized, but swapping two fields keeps the 52 bytes and passes unnoticed. */
static_assert(sizeof(QUORINCAPS) == 52, "QUORINCAPS is 13 x 32 bits");
#else
_Static_assert(sizeof(QUORINCAPS) == 52, "QUORINCAPS is 13 x 32 bits");
#endif

/* ulAcqModes */
#define AC_ACQMODE_SINGLE 0x1
/* These are mask bits, not the mode numbers of acqusition_mode in bcam_base.h. Kinetic is bit 0x8
   here but number 3 there, and 3 used as a mask would test for single and video instead. */
#define AC_ACQMODE_VIDEO 0x2
#define AC_ACQMODE_ACCUMULATE 0x4
#define AC_ACQMODE_KINETIC 0x8
#define AC_ACQMODE_FRAMETRANSFER 0x10
#define AC_ACQMODE_FASTKINETICS 0x20
#define AC_ACQMODE_OVERLAP 0x40

/* ulReadModes, ulFTReadModes */
#define AC_READMODE_FULLIMAGE 0x1
#define AC_READMODE_SUBIMAGE 0x2
#define AC_READMODE_SINGLETRACK 0x4
/* The bit differs from the mode number here too: CAM_RMODE_FVB is 0, and masking with 0 would
   report the mode as absent on every camera. */
#define AC_READMODE_FVB 0x8
#define AC_READMODE_MULTITRACK 0x10
#define AC_READMODE_RANDOMTRACK 0x20

/* ulTriggerModes */
#define AC_TRIGGERMODE_INTERNAL 0x1
#define AC_TRIGGERMODE_EXTERNAL 0x2
#define AC_TRIGGERMODE_EXTERNAL_FVB_EM 0x4
#define AC_TRIGGERMODE_CONTINUOUS 0x8
#define AC_TRIGGERMODE_EXTERNALSTART 0x10
#define AC_TRIGGERMODE_BULB 0x20
/* Shares bit 0x20 with AC_TRIGGERMODE_BULB, so the mask cannot tell the two apart: code that lists
   set bits by name reports both, and a switch with both as case labels does not compile. */
#define AC_TRIGGERMODE_EXTERNALEXPOSURE 0x20
#define AC_TRIGGERMODE_INVERTED 0x40
#define AC_TRIGGERMODE_EXTERNAL_CHARGESHIFTING 0x80

/* ulCameraType values reported by the camera families */
#define AC_CAMERATYPE_EXA 1
/* Camera types are plain numbers, to be compared with ==. Tested as bits, 5 (VEGA) would also
   match 1 (EXA), since 5 & 1 is 1. */
#define AC_CAMERATYPE_VEGA 5
#define AC_CAMERATYPE_DUNE 7
#define AC_CAMERATYPE_NORRA 8
#define AC_CAMERATYPE_KITE 13
#define AC_CAMERATYPE_DUNE2 14
#define AC_CAMERATYPE_VEGA2 18
#define AC_CAMERATYPE_EXA_ULTRA 21

/* ulSetFunctions */
#define AC_SETFUNCTION_VREADOUT 0x1
#define AC_SETFUNCTION_HREADOUT 0x2
#define AC_SETFUNCTION_TEMPERATURE 0x4
#define AC_SETFUNCTION_MCPGAIN 0x8
#define AC_SETFUNCTION_EMCCDGAIN 0x10
#define AC_SETFUNCTION_BASELINECLAMP 0x20
#define AC_SETFUNCTION_VSAMPLITUDE 0x40
#define AC_SETFUNCTION_HIGHCAPACITY 0x80
#define AC_SETFUNCTION_BASELINEOFFSET 0x100
#define AC_SETFUNCTION_PREAMPGAIN 0x200
#define AC_SETFUNCTION_CROPMODE 0x400
#define AC_SETFUNCTION_DMAPARAMETERS 0x800
#define AC_SETFUNCTION_HORIZONTALBIN 0x1000
#define AC_SETFUNCTION_MULTITRACKHRANGE 0x2000
#define AC_SETFUNCTION_RANDOMTRACKNOGAPS 0x4000
#define AC_SETFUNCTION_EMADVANCED 0x8000
#define AC_SETFUNCTION_GATEMODE 0x10000
#define AC_SETFUNCTION_DDGTIMES 0x20000
#define AC_SETFUNCTION_IOC 0x40000
#define AC_SETFUNCTION_INTELLIGATE 0x80000
#define AC_SETFUNCTION_INSERTION_DELAY 0x100000
#define AC_SETFUNCTION_GATESTEP 0x200000
#define AC_SETFUNCTION_TRIGGERTERMINATION 0x400000
#define AC_SETFUNCTION_EXTENDEDNIR 0x800000
#define AC_SETFUNCTION_SPOOLTHREADCOUNT 0x1000000
#define AC_SETFUNCTION_REGISTERPACK 0x2000000
#define AC_SETFUNCTION_PRESCANS 0x4000000
#define AC_SETFUNCTION_GATEWIDTHSTEP 0x8000000
/* The set-function bits run without a gap from bit 0 to this one, bit 28, which leaves three free
   bits in the 32-bit field. */
#define AC_SETFUNCTION_EXTENDED_CROPMODE 0x10000000

/* ulGetFunctions */
#define AC_GETFUNCTION_TEMPERATURE 0x1
/* Bits of this mask do not line up with those of ulSetFunctions. 0x4 is the temperature range here
   but the temperature setting there, and the EMCCD gain is 0x20 here against 0x10 there, so each
   constant belongs with its own field only. */
#define AC_GETFUNCTION_TEMPERATURERANGE 0x4
#define AC_GETFUNCTION_DETECTORSIZE 0x8
#define AC_GETFUNCTION_EMCCDGAIN 0x20
#define AC_GETFUNCTION_GATEMODE 0x80
#define AC_GETFUNCTION_DDGTIMES 0x100
#define AC_GETFUNCTION_IOC 0x200
#define AC_GETFUNCTION_INTELLIGATE 0x400
#define AC_GETFUNCTION_INSERTION_DELAY 0x800
#define AC_GETFUNCTION_PHOSPHORSTATUS 0x2000
#define AC_GETFUNCTION_BASELINECLAMP 0x8000

/* ulFeatures */
#define AC_FEATURES_POLLING 0x1
#define AC_FEATURES_EVENTS 0x2
#define AC_FEATURES_SPOOLING 0x4
#define AC_FEATURES_SHUTTER 0x8
#define AC_FEATURES_SHUTTEREX 0x10
#define AC_FEATURES_SATURATIONEVENT 0x40
#define AC_FEATURES_FANCONTROL 0x80
#define AC_FEATURES_MIDFANCONTROL 0x100
#define AC_FEATURES_TEMPERATUREDURINGACQUISITION 0x200
#define AC_FEATURES_METADATA 0x8000
#define AC_FEATURES_IOCONTROL 0x10000
#define AC_FEATURES_PHOTONCOUNTING 0x20000
#define AC_FEATURES_COUNTCONVERT 0x40000
#define AC_FEATURES_DUALMODE 0x80000

/* Buffer a caller passes to GetHeadModel(). */
#define QCAM_HEAD_MODEL_LEN 256

/* ---- discovery and start-up --------------------------------------------- */
unsigned int GetAvailableCameras(int32_t* totalCameras);
/* The index counts cameras while the handle is what SetCurrentCamera() takes, so the two are not
   interchangeable although both are int32_t. As later calls follow the current selection, code
   that drives several cameras has to keep a selection and its calls together, or another thread's
   selection redirects them. */
unsigned int GetCameraHandle(int32_t cameraIndex, int32_t* cameraHandle);
unsigned int SetCurrentCamera(int32_t cameraHandle);
unsigned int Initialize(const char* dir);
unsigned int GetCameraSerialNumber(int* number);
unsigned int ShutDown(void);

/* ---- description -------------------------------------------------------- */
unsigned int GetCapabilities(QUORINCAPS* caps);
/* No length is passed, so the library cannot notice a buffer that is too small.
   bcam_base::head_model is declared with a literal 256 and has to grow along with
   QCAM_HEAD_MODEL_LEN. */
unsigned int GetHeadModel(char* name); /* name holds QCAM_HEAD_MODEL_LEN bytes */
unsigned int GetDetector(int* xpixels, int* ypixels);
unsigned int GetBitDepth(int channel, int* depth);
unsigned int GetNumberHSSpeeds(int channel, int typ, int* speeds);
/* The index belongs to one channel and typ pair, the same pair GetNumberHSSpeeds() was asked
   about; a count obtained for another pair does not bound it. */
unsigned int GetHSSpeed(int channel, int typ, int index, float* speed);
unsigned int GetNumberVSSpeeds(int* speeds);
unsigned int GetVSSpeed(int index, float* speed);
unsigned int GetNumberPreAmpGains(int* noGains);
unsigned int GetPreAmpGain(int index, float* gain);
unsigned int GetNumberAmp(int* amp);
unsigned int GetTemperatureRange(int* mintemp, int* maxtemp);
unsigned int GetEMGainRange(int* low, int* high);
unsigned int GetMCPGainRange(int* low, int* high);
/* Closing time comes before opening time, as in SetShutter(). Both are int pointers, so swapped
   arguments compile without a warning. */
unsigned int GetShutterMinTimes(int* closingTime, int* openingTime);
/* The answer is a status code and not a boolean: available means QCAM_SUCCESS, and a refusal is
   nonzero as well, so the result has to be compared. */
unsigned int IsTriggerModeAvailable(int mode);
/* The three results share one type and are told apart only by order: exposure, accumulate,
   kinetic. Each has its own setter in the timing section. */
unsigned int GetAcquisitionTimings(float* exposure, float* accumulate, float* kinetic);
unsigned int GetDDGIOCPulses(int* pulses);

/* ---- acquisition -------------------------------------------------------- */
unsigned int PrepareAcquisition(void);
unsigned int StartAcquisition(void);
unsigned int AbortAcquisition(void);
/* Two results come back: the return value tells whether the query itself worked, and *status
   carries the camera's state. The latter means something only after the former is QCAM_SUCCESS. */
unsigned int GetStatus(int* status);
unsigned int WaitForAcquisition(void);
/* WaitForAcquisition() takes no time limit, so a thread waiting there cannot end the wait by
   itself; stopping it relies on this call from another thread. */
unsigned int CancelWait(void);
unsigned int GetAcquiredData16(uint16_t* arr, uint32_t size);
unsigned int GetMostRecentImage16(uint16_t* arr, uint32_t size);
unsigned int SetBaselineClamp(int state);

/* ---- modes and geometry ------------------------------------------------- */
unsigned int SetReadMode(int mode);
unsigned int SetAcquisitionMode(int mode);
unsigned int SetImage(int hbin, int vbin, int hstart, int hend, int vstart, int vend);
unsigned int SetSingleTrack(int centre, int height);
unsigned int SetMultiTrack(int number, int track, int offset, int* bottom, int* gap);
/* The areas pointer carries no length, so numTracks is all the library has to tell how much to
   read; the array must match it. */
unsigned int SetRandomTracks(int numTracks, int* areas);
/* The argument order is the reverse of SetImage(): height comes before width and vbin before hbin.
   All are int, so a call copied from SetImage() compiles with the axes exchanged. */
unsigned int SetIsolatedCropMode(int active, int cropheight, int cropwidth, int vbin, int hbin);
unsigned int SetIsolatedCropModeEx(int active, int cropheight, int cropwidth, int vbin, int hbin,
                                   int cropleft, int cropbottom);

/* ---- timing ------------------------------------------------------------- */
unsigned int SetExposureTime(float time);
unsigned int SetNumberAccumulations(int number);
unsigned int SetAccumulationCycleTime(float time);
unsigned int SetKineticCycleTime(float time);
unsigned int SetDDGIOC(int state);
unsigned int SetDDGIOCFrequency(double frequency);

/* ---- trigger and shutter ------------------------------------------------ */
unsigned int SetTriggerMode(int mode);
unsigned int SetDDGTriggerMode(int mode);
unsigned int SetFastExtTrigger(int mode);
unsigned int SetShutter(int typ, int mode, int closingtime, int openingtime);
/* Takes the arguments of SetShutter() in the same order and adds extmode at the end. */
unsigned int SetShutterEx(int typ, int mode, int closingtime, int openingtime, int extmode);

/* ---- intensifier -------------------------------------------------------- */
unsigned int SetMCPGain(int gain);
unsigned int SetDDGGain(int gain);
unsigned int SetMCPGating(int gating);
unsigned int SetGate(float delay, float width, float step);
unsigned int SetGateMode(int gatemode);
/* Takes whole 64-bit numbers where SetGate() takes floats. A fractional argument converts
   silently, 2.5 becoming 2 and 0.5 becoming 0, and a value of -1.0 or below has no defined
   conversion. */
unsigned int SetDDGGateTime(uint64_t delay, uint64_t width);
unsigned int SetDDGTimes(double t0, double t1, double t2);
unsigned int SetDDGGateStep(double step);
unsigned int SetDDGInsertionDelay(int state);
unsigned int SetDDGIntelligate(int state);

/* ---- readout electronics ------------------------------------------------ */
unsigned int SetHSSpeed(int typ, int index);
/* Takes an index into the speeds GetVSSpeed() describes, not a speed. SetHSSpeed() and
   SetPreAmpGain() follow the same pattern with their own lists. */
unsigned int SetVSSpeed(int index);
unsigned int SetPreAmpGain(int index);
unsigned int SetOutputAmplifier(int typ);
unsigned int SetEMCCDGain(int gain);
unsigned int SetEMGainMode(int mode);
unsigned int SetEMAdvanced(int state);
unsigned int SetVSAmplitude(int index);
unsigned int SetHighCapacity(int state);

/* ---- thermal ------------------------------------------------------------ */
unsigned int CoolerON(void);
unsigned int CoolerOFF(void);
unsigned int SetTemperature(int temperature);
/* Reads back a float while SetTemperature() takes an int, so a test for equality with the set
   point may never hold; compare within a tolerance or use the temperature status codes. */
unsigned int GetTemperatureF(float* temperature);
unsigned int SetFanMode(int mode);

/* ---- optional calls ------------------------------------------------------
 * Not every camera library has these. The plug-in links none of them: it
 * looks each up at run time in the loaded library and does without it when
 * it is missing (library/camera/quorin/sdk/optional_calls.h). Code built with
 * QCAM_REQUIRED_CALLS_ONLY sees only the function types below, so a direct
 * call does not compile.
 *
 * QCAM_OPTIONAL_CALLS lists them, one X(name) each, with the function type
 * Qcam<name>Fn: the plug-in's look-up and its report are made from it. */
#define QCAM_OPTIONAL_CALLS(X) X(GetNumberFramesAcquired)

/* Frames the camera has completed since the last StartAcquisition, whether
 * read or not (kept after the acquisition ends, 0 before the first one). */
typedef unsigned int (*QcamGetNumberFramesAcquiredFn)(int32_t* frames);
#ifndef QCAM_REQUIRED_CALLS_ONLY
/* Must keep the same signature as QcamGetNumberFramesAcquiredFn, because a call through a
   looked-up pointer is not checked against the library. A further optional call needs an X entry
   in QCAM_OPTIONAL_CALLS, a Qcam<name>Fn type outside this guard and its declaration inside it. */
unsigned int GetNumberFramesAcquired(int32_t* frames);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QCAMSDK_H */
