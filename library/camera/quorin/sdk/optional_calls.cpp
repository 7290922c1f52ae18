#include "sdk/optional_calls.h"

#include <dlfcn.h>

namespace quorin_sdk {

const std::array<OptionalCall, static_cast<std::size_t>(Optional::count)> kOptionalCalls{{
    {"GetNumberFramesAcquired",
     "FRAMES.LOST, and the run-till-abort readout's check that a wait brought a frame not read yet",
     "it cannot count frames: FRAMES.LOST reads -1 (unknown), and each wait of a run-till-abort series is taken "
     "as a new frame"},
}};

namespace {

// The camera library is loaded already (the plug-in is linked with it):
// RTLD_NOLOAD finds it by its name without loading anything. The handle is
// kept for the life of the process, as the library is.
void* in_camera_library(const char* name) {
  static void* const library = dlopen("libqcamsdk.so", RTLD_NOW | RTLD_NOLOAD);
  return dlsym(library != nullptr ? library : RTLD_DEFAULT, name);
}

void* nowhere(const char*) { return nullptr; }

}  // namespace

OptionalCalls::OptionalCalls(Find find) {
  for (std::size_t i = 0; i < kOptionalCalls.size(); ++i) address_[i] = find(kOptionalCalls[i].name);
}

const OptionalCalls& OptionalCalls::of_camera_library() {
  static const OptionalCalls calls(in_camera_library);
  return calls;
}

const OptionalCalls& OptionalCalls::none() {
  static const OptionalCalls calls(nowhere);
  return calls;
}

QcamGetNumberFramesAcquiredFn OptionalCalls::frames_acquired() const {
  return reinterpret_cast<QcamGetNumberFramesAcquiredFn>(address_[static_cast<std::size_t>(Optional::frames_acquired)]);
}

}  // namespace quorin_sdk
