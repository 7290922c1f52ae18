// The camera object and the optional calls of its camera library: which
// library's calls it uses, and what it says and shows at bring-up when the
// library lacks one.
#include "eq_quorin.h"

using quorin_sdk::Optional;
using quorin_sdk::OptionalCalls;

const OptionalCalls& EqFctQuorin::optional_calls() const {
  const OptionalCalls* calls = sdk_optional.load();
  return calls != nullptr ? *calls : OptionalCalls::of_camera_library();
}

// At every bring-up, after the capability report: the optional calls in the
// report, one line for each the library lacks, and FRAMES.LOST unknown
// without the frame count.
void EqFctQuorin::report_optional_calls() {
  const OptionalCalls* none = nullptr;
  sdk_optional.compare_exchange_strong(none, &OptionalCalls::of_camera_library());
  const OptionalCalls& calls = optional_calls();
  camera_print_optional_calls(calls);
  for (std::size_t i = 0; i < quorin_sdk::kOptionalCalls.size(); ++i) {
    if (calls.has(static_cast<Optional>(i))) continue;
    const quorin_sdk::OptionalCall& c = quorin_sdk::kOptionalCalls[i];
    say("camera_init(): The camera library has no %s, so %s", c.name, c.without);
  }
  if (!calls.has(Optional::GetNumberFramesAcquired) && frames_lost_.value() != kFramesLostUnknown)
    frames_lost_.set_value(kFramesLostUnknown);
}
