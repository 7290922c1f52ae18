// Ending the acquisition thread of a camera location before the location is
// destroyed: the thread is detached and works on the location object, so the
// object may go only once the thread has left.
#pragma once

#include <cstdint>

class bcam_base;

namespace camserver {

// Asks the acquisition thread to stop and waits (clock time, at most
// `timeout_ms`) until it has ended. True when no thread runs any more.
bool end_acquisition_thread(bcam_base& cam, std::int64_t timeout_ms);

}  // namespace camserver
