// Front ends an executable runs beside the HTTP API, on the same service:
// camserver has none, camtango adds its Tango device server. The executable
// links one definition of these functions (camserver: no_front_ends.cpp;
// a test's: tests/server/probe_front_end.cpp) and is built from
// camserver/main.cpp with them; nothing else in camserver changes.
//
// Lifecycle: take_front_end_options() before the command line is parsed,
// start_front_ends() once the locations are in the server table,
// stop_front_ends() at the clean stop, then the service and the locations go.
#pragma once

#include <functional>
#include <string>

namespace varox::config {
struct File;
}

namespace camserver {

class Service;

struct FrontEndStart {
  Service& service;
  const varox::config::File& file;
  // Handles a signal as the server does (stop, or note and run on), for a
  // front end that receives the server's signals in its place.
  std::function<void(int)> deliver_signal;
  // Takes the camera away or brings it back when the camera SDK is the
  // simulator; empty otherwise.
  std::function<void(bool)> simulate_disconnect;
};

// Takes the front ends' own options out of argv, before the server parses the
// rest. False with a message on a usage error.
bool take_front_end_options(int* argc, char** argv, std::string* error);
// Usage lines of those options ("" when none).
const char* front_end_usage();
// Starts the front ends once the locations are in the server table, before
// they come up. False with a message; then nothing was started.
bool start_front_ends(const FrontEndStart& start, std::string* error);
// Ends the front ends at the clean stop: called once, after client writes are
// refused and the cameras are down, while the service still answers and
// before it closes its subscriptions and the locations go. A front end ends
// its own threads here (joined, not detached). Not called when nothing was
// started.
void stop_front_ends();
// True when the process ends with _Exit after its clean stop: a front end's
// threads that cannot be ended (a library's own) run until then.
bool front_ends_need_quick_exit();

}  // namespace camserver
