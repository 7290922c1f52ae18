#include "sdk/optional_calls.h"

#include <dlfcn.h>

namespace quorin_sdk {

namespace {

// What the plug-in does without a call, where that is more than refusing, as
// not supported, the settings that need it.
struct Without {
  Optional call;
  const char* text;
};
constexpr Without kWithout[] = {
    {Optional::GetNumberFramesAcquired,
     "it cannot count frames: FRAMES.LOST reads -1 (unknown), and each wait of a run-till-abort series is taken "
     "as a new frame"},
};

constexpr const char* without(Optional c) {
  for (const Without& w : kWithout)
    if (w.call == c) return w.text;
  return "the settings that need it are refused as not supported";
}

}  // namespace

#define QUORIN_OPTIONAL_ROW(name) {#name, without(Optional::name)},
const std::array<OptionalCall, static_cast<std::size_t>(Optional::count)> kOptionalCalls{
    {QCAM_OPTIONAL_CALLS(QUORIN_OPTIONAL_ROW)}};
#undef QUORIN_OPTIONAL_ROW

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

}  // namespace quorin_sdk
