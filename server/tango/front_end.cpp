/*
 * Collects the settings of the Tango device server in one process-wide context, turns them into
 * command-line arguments, and starts the server on a background thread. The constructor fills the
 * context first, because start() builds its arguments from it and device classes read it while
 * Tango creates the devices. Initialization runs on the caller's thread, so its failures come back
 * through start(); later ones are printed by the background thread.
 */
#include "front_end.h"

#include <tango.h>

#include <sstream>
#include <thread>

#include "varox/printing.h"

namespace camtango {

FrontEndContext& context() {
  static FrontEndContext ctx;
  return ctx;
}

struct RunThread {
  std::thread thread;
};

TangoFrontEnd::TangoFrontEnd(camserver::Service& service, TangoOptions options) : run_(std::make_unique<RunThread>()) {
  context().service = &service;
  context().options = std::move(options);
}

// The device server's threads live until the process exits (which ends them
// without running their cleanup); nothing is joined here.
TangoFrontEnd::~TangoFrontEnd() {
  // Destroying a joinable std::thread ends the process, so it is detached. The thread's lambda
  // captures only the Tango::Util pointer, never this object, and can therefore outlive it.
  if (run_ && run_->thread.joinable()) run_->thread.detach();
}

std::vector<std::string> TangoFrontEnd::tango_argv(const std::string& program) const {
  const TangoOptions& o = context().options;
  std::vector<std::string> args = {program, o.instance};
  const std::string endpoint = "giop:tcp:" + o.host + ":" + (o.port ? std::to_string(o.port) : std::string());
  if (o.nodb) {
    std::string list;
    // Two devices a/b/c and d/e/f give the single argument "a/b/c,d/e/f".
    for (const DeviceEntry& d : o.devices) list += (list.empty() ? "" : ",") + d.device;
    args.insert(args.end(), {"-nodb", "-dlist", list, "-ORBendPoint", endpoint});
  } else if (o.endpoint_given) {  // else the device server listens on every interface, at a port it picks
    args.insert(args.end(), {"-ORBendPoint", endpoint});
  }
  return args;
}

std::string TangoFrontEnd::device_url(const std::string& device) const {
  const TangoOptions& o = context().options;
  return "tango://" + o.host + ":" + std::to_string(o.port) + "/" + device + "#dbase=no";
}

namespace {

std::string describe_failure(const Tango::DevFailed& e) {
  std::string text;
  for (CORBA::ULong i = 0; i < e.errors.length(); ++i) {
    if (!text.empty()) text += "; ";
    text += e.errors[i].desc.in();
  }
  return text.empty() ? "device server failure" : text;
}

}  // namespace

bool TangoFrontEnd::start(const std::string& program, std::string* error) {
  if (started_) return true;
  // Tango keeps argv: the strings live as long as the process.
  static std::vector<std::string> args;
  static std::vector<char*> argv;
  args = tango_argv(program);
  argv.clear();
  // These pointers refer into the strings of args, so args must be complete before this loop and
  // stay unchanged afterwards.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  try {
    Tango::Util* tg = Tango::Util::init(argc, argv.data());
    tg->server_init(false);
    run_->thread = std::thread([tg] {
      omni_thread::ensure_self self;  // the device server's locks need an omni thread
      // An exception leaving a thread function would end the process, and the handlers around
      // start() cannot catch it from here.
      try {
        tg->server_run();
      } catch (const Tango::DevFailed& e) {
        varox::printftostderr("camtango", "the device server stopped: %s", describe_failure(e).c_str());
      } catch (const CORBA::Exception& e) {
        varox::printftostderr("camtango", "the device server stopped: %s", e._name());
      }
    });
  } catch (const Tango::DevFailed& e) {
    *error = "the Tango device server did not start: " + describe_failure(e);
    return false;
  } catch (const CORBA::Exception& e) {
    std::string name = e._name();
    *error = "the Tango device server did not start: " + name +
             (name == "INITIALIZE" || name == "COMM_FAILURE" ? " (is the port taken?)" : "");
    return false;
  }
  // Set only on success: a failed start can be tried again, while a repeated call after success
  // does nothing.
  started_ = true;
  return true;
}

}  // namespace camtango
