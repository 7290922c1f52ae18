// Stopping a running acquisition before a setting is changed.
#include "eq_quorin.h"
#include "varox/clock.h"

// True when an acquisition was running and has been aborted. Each attempt
// costs one retry; the last retry only looks at the status. A camera that is
// idle, or whose status cannot be read, needs no abort. The results are not
// published: the calling setter reports its own SDK call. A status that
// cannot be read is reported once per episode, since every setter asks.
bool EqFctQuorin::wait_for_abort(int retries) {
  int status = 0;
  for (;;) {
    const unsigned r = GetStatus(&status);
    say_episode(abort_status_episode, r, "wait_for_abort()", "GetStatus()");
    if (r != QCAM_SUCCESS) return false;
    if (status == QCAM_IDLE) return false;
    // A count of zero or less also ends the loop (no endless retrying).
    if (--retries <= 0) return false;
    if (AbortAcquisition() == QCAM_SUCCESS) return true;
    varox::clock::sleep_s(1.0);
  }
}
