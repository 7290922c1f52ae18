// Camera selection and description: which camera, what it is and can do.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "eq_quorin.h"
#include "varox/clock.h"

namespace {

// Picks a camera, brings the SDK up on it and records what it is. camera_init() drives the
// sequence: camera_select() hands over to select_by_index() or select_by_serial(), and both make a
// camera current before initialize_current() runs, because the later SDK calls act on that camera.
// Model, size and capabilities are then read, and the capability record decides the camera type.
// The bool methods return true on failure, and the first failing stage ends the bring-up. Results
// stored in sdk_ret are what cam_error_set() and say_with_status() translate, so the store has to
// come first.
constexpr unsigned kOk = QCAM_SUCCESS;

// Makes the camera at `index` the current one; true when it cannot be.
bool make_current(int32_t index) {
  int32_t handle = 0;
  // The || stops at a failed handle lookup, so SetCurrentCamera() is not called with the
  // placeholder 0.
  return GetCameraHandle(index, &handle) != kOk || SetCurrentCamera(handle) != kOk;
}

}  // namespace

// Initialises the SDK for the current camera and gives it a second to settle.
bool EqFctQuorin::initialize_current(const std::string& dir) {
  sdk_ret = static_cast<int>(Initialize(dir.c_str()));
  if (sdk_ret != static_cast<int>(kOk)) {
    char* t = cam_error_set();
    say("camera_init(): Failed to initialize camera/driver: %s init_pat: %s", t, dir.c_str());
    return true;
  }
  // Paid for each camera that initialises: a serial number search that brings up three cameras
  // waits at least three seconds.
  varox::clock::sleep_s(1.0);
  return false;
}

bool EqFctQuorin::camera_select(bool) {
  int32_t count = 0;
  if (GetAvailableCameras(&count) != kOk) {
    say("camera_select(): Failed to obtain number of cameras");
    return true;
  }
  say("camera_select(): Number of cameras: %u", static_cast<unsigned>(count));

  // With two cameras connected, 1 is taken as an index and 12345 as a serial number. A serial
  // number that is not above the count can therefore not be selected as one.
  const int number = camera_id_.value();
  if (number < 0) {
    say("camera_select(): Invalid camera number: %d", number);
    return true;
  }
  // Numbers up to and including the count are indices, larger ones serial numbers.
  return number <= count ? select_by_index(number) : select_by_serial(number, count);
}

bool EqFctQuorin::select_by_index(int number) {
  int32_t handle = 0;
  if (GetCameraHandle(number, &handle) != kOk) {
    say("camera_select(): Failed to obtain camera handle");
    return true;
  }
  if (SetCurrentCamera(handle) != kOk) {
    say("camera_select(): Failed to set camera");
    return true;
  }
  // Needs the camera made current above, as Initialize() is given only the directory.
  if (initialize_current(init_pat.value())) return true;
  int serial = 0;
  sdk_ret = static_cast<int>(GetCameraSerialNumber(&serial));
  if (sdk_ret == static_cast<int>(kOk)) {
    say("camera_select(): Connected to the camera with serial number: %d", serial);
    set_camera_serial(std::to_string(serial));
  } else {
    // An unreadable serial number does not fail the selection, since the camera was already found
    // by its index. The stored serial is emptied so that one from an earlier selection does not
    // remain, and the code is published.
    say("camera_select(): Failed to get serial number. err: %d", sdk_ret.load());
    set_camera_serial("");
    cam_error_set();
  }
  // Holds the number as configured: an index on this path, the serial number after
  // select_by_serial().
  camera_number = number;
  return false;
}

// Looks at every camera; one that fails to initialise or to tell its serial
// number is shut down again.
bool EqFctQuorin::select_by_serial(int number, int32_t count) {
  say("camera_select(): Trying to find camera with serial#: %d", number);
  const std::string dir = init_pat.value();
  for (int32_t index = 0; index < count; ++index) {
    // Nothing was initialised for this index yet, so it is passed over without ShutDown().
    if (make_current(index)) continue;
    if (initialize_current(dir)) {
      ShutDown();
      continue;
    }
    // The serial number is asked for only after initialisation, which is why the search has to
    // bring up each candidate first.
    int serial = 0;
    if (GetCameraSerialNumber(&serial) != kOk) {
      ShutDown();
      continue;
    }
    if (serial != number) continue;
    camera_number = serial;
    set_camera_serial(std::to_string(serial));
    say("camera_select(): Camera with serial#: %d FOUND", serial);
    return false;
  }
  return true;
}

bool EqFctQuorin::camera_init() {
  if (camera_select(false)) return true;
  say("camera_init(): Camera selected: %d ", camera_number.load());

  // The image collector expects big-endian pixel data; swap on a little-endian host.
  const std::uint32_t probe = 0x01020304;
  unsigned char bytes[sizeof probe];
  // Copies the bytes as they lie in memory. A little-endian host gives 04 03 02 01, so bytes[0] is
  // 0x04 and swapping is turned on; a big-endian host gives 01 02 03 04 and the data stays as it
  // is.
  std::memcpy(bytes, &probe, sizeof probe);
  if (bytes[0] == 0x04) {
    say("camera_init(): BIG endien architecture, will swap data for the image collector");
    swap_image_bytes = true;
  } else {
    swap_image_bytes = false;
  }

  // The cast chooses the char* overload; a bare nullptr would fit the int* one equally well and
  // not compile. The argument is unused, as the name goes into head_model.
  if (camera_get_model(static_cast<char*>(nullptr))) {
    say("camera_init(): Failed to obtain camera model");
    return true;
  }
  if (camera_get_size(nullptr, nullptr)) {
    say("camera_init(): Failed to obtain max image size");
    return true;
  }
  calib_done_.set_value(0);
  frame_counter_.set_value(0);
  // In trigger mode 0 the option is forced to 0. Value, requested value and changed flag are
  // brought into line together, so pending() finds no leftover request for it.
  if (trigger_mode_.value() == 0) {
    ext_trigger_option_.set_value(0);
    ext_trigger_option_.new_val = ext_trigger_option_.value();
    ext_trigger_option_.changed = false;
  }

  std::free(caps);
  // Zeroed memory makes has_cap() answer false for every mask until the record is filled. If the
  // allocation fails, caps is null rather than pointing at the freed record.
  caps = static_cast<QUORINCAPS*>(std::calloc(1, sizeof(QUORINCAPS)));
  if (caps == nullptr) throw std::bad_alloc();
  if (camera_get_capabilities(caps)) {
    say("camera_init(): Failed to obtain camera capabilities");
    return true;
  }

  camera_type = to_camera_type(caps->ulCameraType);
  // Has to be caught before the name lookup below: the unsupported value is -1 and would index in
  // front of known_camera_types.
  if (camera_type == CAMERA_QUORIN_UNSUPPORTED) {
    say("camera_init(), Unsupported QUORIN camera type 0x%lX", static_cast<unsigned long>(caps->ulCameraType));
    return true;
  }
  camera_type_str.clear();
  camera_type_str.set(known_camera_types[camera_type]);
  say("camera_init(): Camera type found %d (%s)", camera_type.load(), camera_type_str.str().c_str());

  say("camera_init(): ----------- camera capabilities --------");
  camera_print_capabilities(caps);
  say("camera_init(): ----------------------------------------");
  report_optional_calls();
  return false;
}

// GetHeadModel writes up to QCAM_HEAD_MODEL_LEN bytes.
static_assert(sizeof(bcam_base::head_model) >= QCAM_HEAD_MODEL_LEN);

bool EqFctQuorin::camera_get_model(char*) {
  sdk_ret = static_cast<int>(GetHeadModel(head_model));
  if (sdk_ret == static_cast<int>(kOk)) {
    cam_error_set();
    return false;
  }
  say_with_status("get_model(): Failed to set Head model: Error: ");
  return true;
}

bool EqFctQuorin::camera_get_capabilities(void* record) {
  auto* c = static_cast<QUORINCAPS*>(record);
  // The record states its own size before the SDK is called to fill it.
  c->ulSize = sizeof(QUORINCAPS);
  sdk_ret = static_cast<int>(GetCapabilities(c));
  if (sdk_ret == static_cast<int>(kOk)) return false;
  say_with_status("get_capabilities(): Failed to GetCapabilities(): Error: ");
  return true;
}

int EqFctQuorin::camera_get_max_size() {
  const int bits = bit_depth_.value();
  // Rounds the bit depth up to whole bytes per pixel: 14 bits take 2 bytes, 17 take 3, and
  // anything above 24 takes 4.
  const int bpp = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 24 ? 3 : 4;
  // Computed wide so that an absurd sensor size cannot overflow into a small
  // or negative buffer size.
  const long long size = static_cast<long long>(max_width_.value()) * max_height_.value() * bpp;
  // Clamps to the int range: 2048 x 2048 at 2 bytes gives 8388608, while 40000 x 40000 at 2 bytes
  // would be 3200000000 and becomes INT_MAX. A negative product becomes 0.
  const int result = size > INT_MAX ? INT_MAX : size < 0 ? 0 : static_cast<int>(size);
  say("Max image size: %d bytes", result);
  return result;
}
