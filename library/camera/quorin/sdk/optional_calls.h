// Camera-library calls the plug-in can do without. The plug-in links only
// the calls every camera library has; each optional one is looked up at run
// time in the library the plug-in was loaded with, once per process, and the
// feature that uses it says what it does when the library lacks it.
#pragma once

#include <array>
#include <cstddef>

#include "qcamsdk.h"

namespace quorin_sdk {

// The optional calls of qcamsdk.h (QCAM_OPTIONAL_CALLS), by their names.
#define QUORIN_OPTIONAL_ENUMERATOR(name) name,
enum class Optional : std::size_t { QCAM_OPTIONAL_CALLS(QUORIN_OPTIONAL_ENUMERATOR) count };
#undef QUORIN_OPTIONAL_ENUMERATOR

// The function type of each.
template <Optional C>
struct OptionalType;
#define QUORIN_OPTIONAL_TYPE(name)      \
  template <>                           \
  struct OptionalType<Optional::name> { \
    using type = Qcam##name##Fn;        \
  };
QCAM_OPTIONAL_CALLS(QUORIN_OPTIONAL_TYPE)
#undef QUORIN_OPTIONAL_TYPE

struct OptionalCall {
  const char* name;     // the library's function
  const char* without;  // what the plug-in does when the library lacks it
};

// One row per Optional, in its order.
extern const std::array<OptionalCall, static_cast<std::size_t>(Optional::count)> kOptionalCalls;

// The addresses of the optional calls in one library; null where it has none.
class OptionalCalls {
 public:
  // `find` gives the address of a function by name, null when there is none.
  using Find = void* (*)(const char* name);
  explicit OptionalCalls(Find find);

  // Those of the camera library loaded in this process (looked up once).
  static const OptionalCalls& of_camera_library();
  // None of them: a library with only the required calls.
  static const OptionalCalls& none();

  bool has(Optional c) const { return address_[static_cast<std::size_t>(c)] != nullptr; }
  // The call's address, null when the library lacks it.
  template <Optional C>
  typename OptionalType<C>::type get() const {
    return reinterpret_cast<typename OptionalType<C>::type>(address_[static_cast<std::size_t>(C)]);
  }
  QcamGetNumberFramesAcquiredFn frames_acquired() const { return get<Optional::GetNumberFramesAcquired>(); }

 private:
  std::array<void*, kOptionalCalls.size()> address_{};
};

}  // namespace quorin_sdk
