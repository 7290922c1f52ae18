// camctl's commands on the event stream, the log and the trigger.
#pragma once

#include <string>
#include <vector>

#include "client.h"

namespace camctl {

struct SetOptions {
  bool wait = false;
  double timeout_s = 30;
};

// set --wait: writes, then waits for the camera's answer. 0 when the value is
// in force; 1 with the camera's reason when it withdrew the request, or on a
// time-out.
int set_and_wait(Api& api, const std::vector<std::string>& args, const SetOptions& opt);
// set LOC NAME=VALUE...: the properties written together in one request
// (the camera applies them in one settings cycle); with --wait until the
// camera has answered each one.
int set_together(Api& api, const std::vector<std::string>& args, const SetOptions& opt);
int cmd_watch(Api& api, std::vector<std::string> args);
int cmd_trigger(Api& api, const std::vector<std::string>& args);
int cmd_log(Api& api, std::vector<std::string> args);
// stream [--pattern push|pub] [--count N] ENDPOINT: a line per frame of a frame stream.
int cmd_stream(const std::vector<std::string>& args);

}  // namespace camctl
