// camserver: runs the camera locations of a configuration file, serves their
// properties and newest images over HTTP, and stops them cleanly.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "camera_threads.h"
#include "describe.h"
#include "http_policy.h"
#include "options.h"
#include "plugins.h"
#include "progress.h"
#include "writeback.h"
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/config.h"
#include "varox/printing.h"

#ifndef CAMSERVER_DEFAULT_WEB_DIR
#define CAMSERVER_DEFAULT_WEB_DIR ""
#endif

namespace {

constexpr int kExitOk = 0, kExitError = 1, kExitUsage = 2;
constexpr int kCameraFctCode = 801;

std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int sig) { g_stop_signal.store(sig); }

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the main thread's sleep ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Threads started while SIGINT and SIGTERM are blocked inherit the mask, so
// the stop signals reach the main thread.
void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void say(const std::string& text) {
  std::fprintf(stdout, "camserver: %s\n", text.c_str());
  std::fflush(stdout);
}

int fail(const std::string& text) {
  std::fflush(stdout);
  // One printed line per line of the message (each gets its time and level).
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    varox::printtostderr("camserver", text.substr(from, nl - from), varox::level_flag(varox::LogLevel::error));
  varox::printtostderr("camserver", text.substr(from), varox::level_flag(varox::LogLevel::error));
  return kExitError;
}

std::string url_of(const std::string& bind, int port) {
  std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  return "http://" + host + ":" + std::to_string(port) + "/";
}

float property_float(EqFct& loc, const char* name, float fallback) {
  float v = fallback;
  loc.with_property(name, [&](D_fct& p) {
    if (auto* f = dynamic_cast<varox::D_value<float>*>(&p)) v = f->value();
  });
  return v;
}

// Owned locations; each is taken out of the server table before it is deleted.
struct Locations {
  varox::Server& srv;
  std::vector<EqFct*> all;
  explicit Locations(varox::Server& s) : srv(s) {}
  ~Locations() {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      EqFct* loc = *it;
      if (!srv.remove_location(loc)) {
        if (auto* cam = dynamic_cast<bcam_base*>(loc)) cam->stop_services();
      }
      delete loc;
    }
  }
  std::vector<bcam_base*> cameras() const {
    std::vector<bcam_base*> r;
    for (EqFct* l : all)
      if (auto* c = dynamic_cast<bcam_base*>(l)) r.push_back(c);
    return r;
  }
};

int run_describe(const camserver::CommandLine& cl) {
  std::string dir = (std::filesystem::path(camserver::executable_dir()) / ".." / "lib").lexically_normal().string();
  camserver::PluginSet plugins(dir);
  std::string err;
  EqFct* loc = plugins.create(cl.describe_fct_code, &err);
  if (!loc) return fail(err);
  loc->set_name("LOCATION");
  camserver::describe_location(*loc, cl.describe_fct_code, std::cout);
  if (auto* cam = dynamic_cast<bcam_base*>(loc)) cam->stop_services();
  delete loc;
  return kExitOk;
}

// Sections of camera locations beyond the first are refused: the camera SDK
// acts on the camera selected last, so the calls of one camera location would
// reach the other's camera.
bool check_one_camera(const varox::config::File& file, std::string* error) {
  const varox::config::Location* first = nullptr;
  for (const auto& l : file.locations) {
    if (l.fct_code != kCameraFctCode) continue;
    if (!first) {
      first = &l;
      continue;
    }
    *error = file.path + ":" + std::to_string(l.line) + ": location " + l.name +
             " is a second camera location (function code 801) beside " + first->name + " (line " +
             std::to_string(first->line) +
             "); the camera SDK works on one selected camera per process, so one camserver runs one "
             "camera location: start one camserver per camera, each with its own configuration and port";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  camserver::CommandLine cl;
  std::string err;
  if (!camserver::parse_command_line(argc, argv, &cl, &err)) {
    std::fprintf(stderr, "camserver: %s\n%s", err.c_str(), camserver::usage_text());
    return kExitUsage;
  }
  varox::set_log_format(cl.log_format);
  if (cl.help) {
    std::fputs(camserver::usage_text(), stdout);
    return kExitOk;
  }
  if (cl.describe) return run_describe(cl);

  // ---- configuration: everything is checked before anything starts ----
  varox::config::File file;
  try {
    file = varox::config::parse_file(cl.config_file);
  } catch (const varox::config::ConfigError& e) {
    return fail(std::string(e.what()) + "\nnothing started");
  }
  camserver::Settings settings;
  if (!camserver::apply_server_section(file, &settings, &err)) return fail(err + "\nnothing started");
  camserver::apply_command_line(cl, &settings);
  if (file.locations.empty()) return fail(cl.config_file + ": no location configured\nnothing started");
  if (!check_one_camera(file, &err)) return fail(err + "\nnothing started");

  std::string token;
  if (!settings.token_file.empty()) {
    token = camserver::read_token_file(settings.token_file, &err);
    if (token.empty()) return fail(err + "\nnothing started");
  }
  std::string plugin_dir = settings.plugin_dir.empty()
                               ? (std::filesystem::path(camserver::executable_dir()) / ".." / "lib").lexically_normal().string()
                               : settings.plugin_dir;
  camserver::PluginSet plugins(plugin_dir);

  varox::Server& srv = varox::Server::instance();
  Locations locs(srv);
  // The properties each location has from its construction on (members of the
  // location, alive as long as it is): their pending requests are written back.
  std::vector<std::pair<std::string, std::vector<D_fct*>>> static_props;
  for (const auto& section : file.locations) {
    EqFct* loc = plugins.create(section.fct_code, &err);
    if (!loc) {
      return fail(file.path + ":" + std::to_string(section.line) + ": location " + section.name + ": " + err +
                  "\nnothing started");
    }
    locs.all.push_back(loc);
    loc->set_name(section.name);
    static_props.emplace_back(section.name, loc->properties());
    try {
      varox::config::apply(section, *loc, file.path);
    } catch (const varox::config::ConfigError& e) {
      return fail(std::string(e.what()) + "\nnothing started");
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(settings.data_dir, ec);
  if (ec || !std::filesystem::is_directory(settings.data_dir))
    return fail("cannot create the data directory " + settings.data_dir + "\nnothing started");
  settings.data_dir = std::filesystem::absolute(settings.data_dir).lexically_normal().string();

  std::string web_dir = settings.web_dir.empty() ? std::string(CAMSERVER_DEFAULT_WEB_DIR) : settings.web_dir;
  camserver::ApiOptions api_opt;
  api_opt.bind = settings.bind;
  api_opt.port = settings.port;
  api_opt.token = token;
  if (!web_dir.empty() && std::filesystem::is_directory(web_dir, ec)) api_opt.web_dir = web_dir;
  api_opt.fire_trigger = plugins.simulator_trigger();
  // Nobody reads the simulator's call log in the server: a short one fills
  // within the first seconds, so the process does not grow while it runs.
  plugins.limit_simulator_call_log(50);

  srv.set_update_period(settings.update_period_ms);
  srv.set_data_dir(settings.data_dir);

  install_signal_handlers();
  block_stop_signals(true);

  camserver::ApiServer api(srv, api_opt);
  if (!api.bind(&err)) {
    block_stop_signals(false);
    return fail(err + "\nnothing started");
  }

  // ---- start ----
  for (EqFct* loc : locs.all) srv.add_location(loc);
  api.start();
  say("serving " + url_of(settings.bind, api.port()) + " (API: " + url_of(settings.bind, api.port()) +
      "api/locations)" + (token.empty() ? "" : ", writes need the token of " + settings.token_file));
  if (!api_opt.web_dir.empty()) say("web page from " + api_opt.web_dir.string());
  say("data directory " + settings.data_dir);

  for (EqFct* loc : locs.all) loc->init();
  if (srv.start()) {
    block_stop_signals(false);
    return fail("cannot start the update thread");
  }
  block_stop_signals(false);

  // ---- run until a stop signal, --frames or --seconds ----
  const std::int64_t poll_us = static_cast<std::int64_t>(100000 * varox::clock::scale());  // 0.1 s real
  const std::int64_t t0 = varox::clock::steady_us();
  std::vector<bcam_base*> cams = locs.cameras();
  std::vector<long long> frames(cams.size(), 0);
  std::vector<int> last_counter(cams.size(), 0);
  for (std::size_t i = 0; i < cams.size(); ++i) last_counter[i] = cams[i]->frame_counter_.value();
  std::string reason;
  camserver::RunProgress progress(cams);
  for (;;) {
    progress.tick();
    if (int sig = g_stop_signal.load()) {
      reason = sig == SIGINT ? "interrupt" : "termination signal";
      break;
    }
    if (cl.seconds && static_cast<double>(varox::clock::steady_us() - t0) >= *cl.seconds * 1e6) {
      reason = "--seconds reached";
      break;
    }
    if (cl.frames && !cams.empty()) {
      bool all = true;
      for (std::size_t i = 0; i < cams.size(); ++i) {
        int c = cams[i]->frame_counter_.value();
        frames[i] += c >= last_counter[i] ? c - last_counter[i] : c;  // the counter wraps and restarts
        last_counter[i] = c;
        all = all && frames[i] >= *cl.frames;
      }
      if (all) {
        reason = "--frames reached";
        break;
      }
    }
    varox::clock::sleep_us(poll_us);
  }

  // ---- clean stop ----
  say("stopping (" + reason + ")");
  g_stop_signal.store(0);
  api.refuse_writes("the server is shutting down");
  // The values to keep are the ones in force now (or requested by a client and
  // not applied yet), before the stop sequence switches acquisition and
  // cooling off.
  std::string snapshot;
  try {
    snapshot = camserver::with_pending_requests(varox::config::write_file(file.server, locs.all), static_props);
  } catch (const std::exception& e) {
    varox::printftostderr("camserver", "cannot collect the configuration: %s", e.what());
  }
  // Only cameras that are up have a shutdown to report.
  std::vector<bool> reported(cams.size(), false);
  for (std::size_t i = 0; i < cams.size(); ++i) reported[i] = !cams[i]->camera_up.load();
  for (bcam_base* cam : cams) {
    cam->start_.set_value(0);
    cam->take_offline();
  }

  int rc = kExitOk;
  const std::int64_t stop_t0 = varox::clock::steady_us();
  const std::int64_t progress_every_us = 5000000;
  std::int64_t next_progress = stop_t0;

  for (;;) {
    bool any_up = false;
    for (std::size_t i = 0; i < cams.size(); ++i) {
      if (cams[i]->camera_up.load()) {
        any_up = true;
      } else if (!reported[i]) {
        reported[i] = true;
        varox::printftostderr(cams[i]->name(), "camera off (sensor at %.2f C)", property_float(*cams[i], "TEMP.RB", NAN));
      }
    }
    if (!any_up) break;
    std::int64_t now = varox::clock::steady_us();
    bool asked = g_stop_signal.exchange(0) != 0;
    if (now >= next_progress || asked) {
      for (bcam_base* cam : cams) {
        if (!cam->camera_up.load()) continue;
        float t = property_float(*cam, "TEMP.RB", NAN);
        varox::printftostderr(cam->name(), "shutting down: sensor at %.1f C, waiting for it to warm above 2.0 C%s", t,
                              asked ? " (the camera is switched off only when warm)" : "");
      }
      next_progress = now + progress_every_us;
    }
    if (static_cast<double>(now - stop_t0) >= settings.shutdown_timeout_s * 1e6) {
      for (bcam_base* cam : cams)
        if (cam->camera_up.load())
          varox::printftostderr(cam->name(), "shutdown not finished within %.0f s; the camera is left running",
                                settings.shutdown_timeout_s);
      rc = kExitError;
      break;
    }
    varox::clock::sleep_us(poll_us);
  }

  api.stop();
  srv.stop();
  // The acquisition threads end before their locations go. A camera that is
  // still up (shutdown not finished) keeps its thread: ending it would shut
  // the camera down cold.
  bool abandon = rc != kExitOk;
  if (!abandon) {
    const auto timeout_ms = static_cast<std::int64_t>(10000 * varox::clock::scale());  // 10 s real
    for (bcam_base* cam : cams) {
      if (!camserver::end_acquisition_thread(*cam, timeout_ms)) {
        varox::printftostderr(cam->name(), "the acquisition thread did not end");
        abandon = true;
        rc = kExitError;
      }
    }
  }
  if (!snapshot.empty()) {
    try {
      varox::config::save_atomically(file.path, snapshot);
      say("configuration written back to " + file.path);
    } catch (const varox::config::ConfigError& e) {
      varox::printftostderr("camserver", "%s", e.what());
      rc = kExitError;
    }
  } else {
    rc = kExitError;
  }
  say(rc == kExitOk ? "stopped" : "stopped with errors");
  if (abandon) {
    // Threads still work on the locations: leave without destroying anything.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
