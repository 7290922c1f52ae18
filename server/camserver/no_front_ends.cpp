// camserver: the HTTP API is the only front end.
#include "front_ends.h"

namespace camserver {

bool take_front_end_options(int*, char**, std::string*) { return true; }
const char* front_end_usage() { return ""; }
bool start_front_ends(const FrontEndStart&, std::string*) { return true; }
void stop_front_ends() {}
bool front_ends_need_quick_exit() { return false; }

}  // namespace camserver
