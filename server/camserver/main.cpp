// camserver: runs the camera locations of a configuration file, serves their
// properties and newest images over HTTP, and stops them cleanly.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api.h"
#include "camera_threads.h"
#include "describe.h"
#include "front_ends.h"
#include "http_policy.h"
#include "malloc_arenas.h"
#include "options.h"
#include "plugins.h"
#include "progress.h"
#include "service.h"
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/compression.h"
#include "varox/config.h"
#include "varox/printing.h"
#include "varox/property_info.h"
#include "writeback.h"

#ifndef CAMSERVER_DEFAULT_WEB_DIR
#define CAMSERVER_DEFAULT_WEB_DIR ""
#endif
// Installed layout, relative to the directory of the camserver executable.
#ifndef CAMSERVER_INSTALLED_PLUGIN_DIR
#define CAMSERVER_INSTALLED_PLUGIN_DIR ""
#endif
#ifndef CAMSERVER_INSTALLED_WEB_DIR
#define CAMSERVER_INSTALLED_WEB_DIR ""
#endif

namespace {

constexpr int kExitOk = 0, kExitError = 1, kExitUsage = 2;
constexpr int kCameraFctCode = 801;

// A value the signal handlers set: the compiler's atomics on a plain integer.
// ThreadSanitizer's runtime runs the handler of a signal it takes for a
// synchronous one (SIGSYS and SIGTRAP among ours) at once, wherever the thread
// is, inside the runtime's own code too, even when the signal came from
// another process. A handler that called into the runtime then (an
// instrumented atomic, or a function of the library's headers left out of
// line) now and then corrupted it, and the server died of SIGSEGV without a
// word. So the handlers are left out of the instrumentation and touch only
// this integer, which everything else reads through the same builtins.
// (A handler makes no call, not even to a member of this: it uses `v` itself.)
template <class T>
struct SignalMark {
  T v{};
  T load() const { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
  void store(T x) { __atomic_store_n(&v, x, __ATOMIC_SEQ_CST); }
  T exchange(T x) { return __atomic_exchange_n(&v, x, __ATOMIC_SEQ_CST); }
  void fetch_or(T x) { __atomic_fetch_or(&v, x, __ATOMIC_SEQ_CST); }
};

SignalMark<int> g_stop_signal;
SignalMark<unsigned> g_noted_signals;  // bit per signal number: received, not yet logged

// What each signal does to the server. Stop: the clean stop (values kept,
// warm-up, write-back); a stop signal during the stop is answered with a
// progress line. Noted: a line says it came, the server runs on (it reads its
// configuration only at start, so SIGHUP reloads nothing). Ignored: SIGPIPE
// (a client gone mid-reply fails that write only) and SIGXFSZ (a file-size
// limit fails the write that reaches it). The real-time signals stop too.
// Faults of the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// keep their default: nothing can be trusted after them.
enum class OnSignal { stop, noted, ignored };
struct SignalRule {
  int sig;
  OnSignal action;
  const char* name;
  bool synchronous = false;  // raised by the thread's own call: never blocked in it
};
constexpr SignalRule kSignalRules[] = {
    {SIGINT, OnSignal::stop, "SIGINT"},        {SIGTERM, OnSignal::stop, "SIGTERM"},
    {SIGQUIT, OnSignal::stop, "SIGQUIT"},      {SIGPWR, OnSignal::stop, "SIGPWR"},
    {SIGXCPU, OnSignal::stop, "SIGXCPU"},      {SIGSTKFLT, OnSignal::stop, "SIGSTKFLT"},
    {SIGSYS, OnSignal::stop, "SIGSYS", true},  {SIGTRAP, OnSignal::stop, "SIGTRAP", true},
    {SIGHUP, OnSignal::noted, "SIGHUP"},       {SIGUSR1, OnSignal::noted, "SIGUSR1"},
    {SIGUSR2, OnSignal::noted, "SIGUSR2"},     {SIGALRM, OnSignal::noted, "SIGALRM"},
    {SIGVTALRM, OnSignal::noted, "SIGVTALRM"}, {SIGPROF, OnSignal::noted, "SIGPROF"},
    {SIGIO, OnSignal::noted, "SIGIO"},         {SIGPIPE, OnSignal::ignored, "SIGPIPE"},
    {SIGXFSZ, OnSignal::ignored, "SIGXFSZ"},
};

extern "C" __attribute__((no_sanitize("thread"))) void on_stop_signal(int sig) {
  __atomic_store_n(&g_stop_signal.v, sig, __ATOMIC_SEQ_CST);
}
extern "C" __attribute__((no_sanitize("thread"))) void on_noted_signal(int sig) {
  __atomic_fetch_or(&g_noted_signals.v, 1u << sig, __ATOMIC_SEQ_CST);
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the main thread's sleep ends at once
  sigaction(sig, &sa, nullptr);
}

void install_signal_handlers() {
  for (const SignalRule& r : kSignalRules)
    set_handler(r.sig, r.action == OnSignal::stop    ? on_stop_signal
                       : r.action == OnSignal::noted ? on_noted_signal
                                                     : SIG_IGN);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) set_handler(sig, on_stop_signal);
}

// Threads started while these signals are blocked inherit the mask, so the
// signals reach the main thread (and cut no other thread's sleep short).
void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalRule& r : kSignalRules)
    if (r.action != OnSignal::ignored && !r.synchronous) sigaddset(&set, r.sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

std::string signal_name(int sig) {
  for (const SignalRule& r : kSignalRules)
    if (r.sig == sig) return r.name;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "signal " + std::to_string(sig);
}

// A signal a front end received in place of the server.
void deliver_signal(int sig) {
  for (const SignalRule& r : kSignalRules)
    if (r.sig == sig && r.action != OnSignal::ignored)
      return r.action == OnSignal::stop ? g_stop_signal.store(sig) : g_noted_signals.fetch_or(1u << sig);
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) g_stop_signal.store(sig);
}

// Logs the signals noted since the last call.
void log_noted_signals() {
  const unsigned noted = g_noted_signals.exchange(0);
  for (const SignalRule& r : kSignalRules)
    if (r.action == OnSignal::noted && (noted & (1u << r.sig)))
      varox::printftostderr("camserver", "%s received: ignored (the server runs on; SIGINT, SIGTERM or SIGQUIT stop it)",
                            r.name);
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

// The value of the location's property declared with `key`.
float property_float(EqFct& loc, const char* key, float fallback) {
  float v = fallback;
  loc.with_property(varox::name_with_key(loc, key), [&](D_fct& p) {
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

// `relative` to the executable's directory when that is a directory, else "".
std::string beside_executable(const char* relative) {
  if (!*relative) return {};
  std::error_code ec;
  std::filesystem::path p = (std::filesystem::path(camserver::executable_dir()) / relative).lexically_normal();
  return std::filesystem::is_directory(p, ec) ? p.string() : std::string();
}

// The installed layout first, then the build tree's (bin/ beside lib/).
std::string default_plugin_dir() {
  std::string installed = beside_executable(CAMSERVER_INSTALLED_PLUGIN_DIR);
  if (!installed.empty()) return installed;
  return (std::filesystem::path(camserver::executable_dir()) / ".." / "lib").lexically_normal().string();
}

std::string default_web_dir() {
  std::string installed = beside_executable(CAMSERVER_INSTALLED_WEB_DIR);
  return installed.empty() ? std::string(CAMSERVER_DEFAULT_WEB_DIR) : installed;
}

int run_describe(const camserver::CommandLine& cl) {
  camserver::PluginSet plugins(default_plugin_dir());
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


// What the server holds from loading the configuration to its exit.
struct Run {
  camserver::CommandLine cl;
  varox::config::File file;
  camserver::Settings settings;
  std::string token;
  std::unique_ptr<camserver::PluginSet> plugins;
  std::unique_ptr<Locations> locs;
  std::unique_ptr<camserver::WriteBack> writeback;
  camserver::ApiOptions api_opt;
  std::unique_ptr<camserver::ApiServer> api;
  bool front_ends_started = false;
};

// ---- load: everything is checked before anything starts ----

bool read_configuration(Run& r, std::string* err) {
  try {
    r.file = varox::config::parse_file(r.cl.config_file);
  } catch (const varox::config::ConfigError& e) {
    *err = e.what();
    return false;
  }
  if (!camserver::apply_server_section(r.file, &r.settings, err)) return false;
  camserver::apply_command_line(r.cl, &r.settings);
  if (r.file.locations.empty()) {
    *err = r.cl.config_file + ": no location configured";
    return false;
  }
  if (!check_one_camera(r.file, err)) return false;
  if (!r.settings.token_file.empty()) {
    r.token = camserver::read_token_file(r.settings.token_file, err);
    if (r.token.empty()) return false;
  }
  return true;
}

bool create_locations(Run& r, varox::Server& srv, std::string* err) {
  r.plugins = std::make_unique<camserver::PluginSet>(r.settings.plugin_dir.empty() ? default_plugin_dir()
                                                                                  : r.settings.plugin_dir);
  r.locs = std::make_unique<Locations>(srv);
  for (const auto& section : r.file.locations) {
    EqFct* loc = r.plugins->create(section.fct_code, err);
    if (!loc) {
      *err = r.file.path + ":" + std::to_string(section.line) + ": location " + section.name + ": " + *err;
      return false;
    }
    r.locs->all.push_back(loc);
    loc->set_name(section.name);
    try {
      varox::config::apply(section, *loc, r.file.path);
    } catch (const varox::config::ConfigError& e) {
      *err = e.what();
      return false;
    }
  }
  r.writeback = std::make_unique<camserver::WriteBack>(r.file, r.locs->all);
  // A save the process could not finish (killed) may have left its temporary file.
  if (int n = varox::config::remove_stale_temporaries(r.file.path))
    varox::printftostderr("camserver", "removed %d temporary file(s) of an interrupted write-back of %s", n,
                          r.file.path.c_str());
  return true;
}

bool prepare_server(Run& r, varox::Server& srv, std::string* err) {
  std::error_code ec;
  std::filesystem::create_directories(r.settings.data_dir, ec);
  if (ec || !std::filesystem::is_directory(r.settings.data_dir)) {
    *err = "cannot create the data directory " + r.settings.data_dir;
    return false;
  }
  r.settings.data_dir = std::filesystem::absolute(r.settings.data_dir).lexically_normal().string();

  std::string web_dir = r.settings.web_dir.empty() ? default_web_dir() : r.settings.web_dir;
  r.api_opt.bind = r.settings.bind;
  r.api_opt.port = r.settings.port;
  r.api_opt.token = r.token;
  if (!web_dir.empty() && std::filesystem::is_directory(web_dir, ec)) r.api_opt.web_dir = web_dir;
  r.api_opt.fire_trigger = r.plugins->simulator_trigger();
  r.api_opt.events.max_clients = static_cast<std::size_t>(r.settings.event_clients);
  r.api_opt.events.max_clients_per_address = static_cast<std::size_t>(r.settings.event_clients_per_address);
  r.api_opt.events.backlog = static_cast<std::size_t>(r.settings.event_backlog);
  r.api_opt.events.log_lines = static_cast<std::size_t>(r.settings.log_lines);
  r.api_opt.png_level = r.settings.png_level;
  r.api_opt.history_period_ms = r.settings.update_period_ms;
  r.api_opt.max_connections = r.settings.max_connections;
  r.api_opt.max_connections_per_address = r.settings.max_connections_per_address;
  // Nobody reads the simulator's call log in the server: a short one fills
  // within the first seconds, so the process does not grow while it runs.
  r.plugins->limit_simulator_call_log(50);

  srv.set_update_period(r.settings.update_period_ms);
  srv.set_data_dir(r.settings.data_dir);
  varox::set_stream_socket_dir(r.settings.stream_socket_dir);
  srv.set_frame_memory(static_cast<std::size_t>(r.settings.frame_memory_mib) << 20);
  varox::set_compression_threads(r.settings.compression_threads);
  return true;
}

// Exit code, or -1 when the server is loaded and may start.
int load(Run& r, varox::Server& srv) {
  std::string err;
  if (!read_configuration(r, &err) || !create_locations(r, srv, &err) || !prepare_server(r, srv, &err))
    return fail(err + "\nnothing started");
  // Nothing runs yet: a stop asked for meanwhile ends the process here.
  if (int sig = g_stop_signal.load()) {
    say(signal_name(sig) + " before the start: nothing started");
    return kExitOk;
  }
  return -1;
}

// ---- start: the API listens, the locations come up, the update thread runs ----

int start(Run& r, varox::Server& srv) {
  install_signal_handlers();
  block_stop_signals(true);

  std::string err;
  r.api = std::make_unique<camserver::ApiServer>(srv, r.api_opt);
  if (!r.api->bind(&err)) {
    block_stop_signals(false);
    return fail(err + "\nnothing started");
  }

  for (EqFct* loc : r.locs->all) srv.add_location(loc);
  camserver::FrontEndStart fe{r.api->service(), r.file, deliver_signal,
                              r.plugins->simulator_disconnect()};
  if (!camserver::start_front_ends(fe, &err)) {
    block_stop_signals(false);
    return fail(err + "\nnothing started");
  }
  r.front_ends_started = true;
  install_signal_handlers();  // a front end may have set handlers of its own
  r.api->start();
  const std::string url = url_of(r.settings.bind, r.api->port());
  say("serving " + url + " (API: " + url + "api/locations)" +
      (r.token.empty() ? "" : ", writes need the token of " + r.settings.token_file));
  if (!r.api_opt.web_dir.empty()) say("web page from " + r.api_opt.web_dir.string());
  say("data directory " + r.settings.data_dir);

  for (EqFct* loc : r.locs->all) loc->init();
  if (srv.start()) {
    block_stop_signals(false);
    return fail("cannot start the update thread");
  }
  block_stop_signals(false);
  r.api->service().server_state().set_running();
  return -1;
}

// ---- run until a stop signal, --frames or --seconds ----

std::int64_t poll_us() { return static_cast<std::int64_t>(100000 * varox::clock::scale()); }  // 0.1 s real

// Counts the images every camera delivered since the start.
class FrameTally {
 public:
  explicit FrameTally(const std::vector<bcam_base*>& cams) : cams_(cams), frames_(cams.size(), 0) {
    for (bcam_base* c : cams) last_.push_back(c->frame_counter_.value());
  }
  // True when every camera delivered at least `wanted` images.
  bool all_reached(long long wanted) {
    bool all = true;
    for (std::size_t i = 0; i < cams_.size(); ++i) {
      int c = cams_[i]->frame_counter_.value();
      frames_[i] += c >= last_[i] ? c - last_[i] : c;  // the counter wraps and restarts
      last_[i] = c;
      all = all && frames_[i] >= wanted;
    }
    return all;
  }

 private:
  std::vector<bcam_base*> cams_;
  std::vector<long long> frames_;
  std::vector<int> last_;
};

std::string run_until_stop(const Run& r) {
  const std::int64_t t0 = varox::clock::steady_us();
  std::vector<bcam_base*> cams = r.locs->cameras();
  FrameTally tally(cams);
  camserver::RunProgress progress(cams);
  for (;;) {
    progress.tick();
    r.writeback->tick();
    log_noted_signals();
    if (int sig = g_stop_signal.load()) return sig == SIGINT ? "interrupt" : signal_name(sig);
    if (r.cl.seconds && static_cast<double>(varox::clock::steady_us() - t0) >= *r.cl.seconds * 1e6)
      return "--seconds reached";
    if (r.cl.frames && !cams.empty() && tally.all_reached(*r.cl.frames)) return "--frames reached";
    varox::clock::sleep_us(poll_us());
  }
}

// ---- stop: values kept, cameras shut down warm, configuration written back ----

// The values to keep are the ones in force now (or requested by a client and
// not applied yet), before the stop sequence switches acquisition and
// cooling off. Empty when they cannot be collected.
std::string collect_snapshot(const Run& r) {
  try {
    return r.writeback->text();
  } catch (const std::exception& e) {
    varox::printftostderr("camserver", "cannot collect the configuration: %s", e.what());
  }
  return {};
}

// Takes the cameras offline and waits until each is off (it is switched off
// only once warm). False when the shutdown timeout passed first.
bool shut_cameras_down(const Run& r) {
  std::vector<bcam_base*> cams = r.locs->cameras();
  // Only cameras that are up have a shutdown to report.
  std::vector<bool> reported(cams.size(), false);
  for (std::size_t i = 0; i < cams.size(); ++i) reported[i] = !cams[i]->camera_up.load();
  for (bcam_base* cam : cams) {
    cam->start_.set_value(0);
    cam->take_offline();
  }
  const std::int64_t stop_t0 = varox::clock::steady_us();
  camserver::ServerState& state = r.api->service().server_state();
  camserver::StopProgress progress(cams, 2.0f,
                                   [&state](std::vector<camserver::WarmUp> w) { state.set_warm_up(std::move(w)); });
  for (;;) {
    bool any_up = false;
    for (std::size_t i = 0; i < cams.size(); ++i) {
      if (cams[i]->camera_up.load()) {
        any_up = true;
      } else if (!reported[i]) {
        reported[i] = true;
        varox::printftostderr(cams[i]->name(), "camera off (sensor at %.2f C)",
                              property_float(*cams[i], "temperature_c", NAN));
      }
    }
    if (!any_up) {
      progress.done();
      return true;
    }
    std::int64_t now = varox::clock::steady_us();
    progress.tick(g_stop_signal.exchange(0) != 0);
    log_noted_signals();
    if (static_cast<double>(now - stop_t0) >= r.settings.shutdown_timeout_s * 1e6) {
      for (bcam_base* cam : cams)
        if (cam->camera_up.load())
          varox::printftostderr(cam->name(), "shutdown not finished within %.0f s; the camera is left running",
                                r.settings.shutdown_timeout_s);
      return false;
    }
    varox::clock::sleep_us(poll_us());
  }
}

// The acquisition threads end before their locations go. False when one did not.
bool end_acquisition_threads(const Run& r) {
  bool ended = true;
  const auto timeout_ms = static_cast<std::int64_t>(10000 * varox::clock::scale());  // 10 s real
  for (bcam_base* cam : r.locs->cameras()) {
    if (!camserver::end_acquisition_thread(*cam, timeout_ms)) {
      varox::printftostderr(cam->name(), "the acquisition thread did not end");
      ended = false;
    }
  }
  return ended;
}

// The configuration file's text now ("" when it cannot be read).
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Nothing changed: a file its owner may write is left untouched (a
// read-only one still gets the refusal of the write below).
bool unchanged(const Run& r, const std::string& snapshot) {
  struct stat st {};
  const bool writable =
      ::stat(r.file.path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0 && ::access(r.file.path.c_str(), W_OK) == 0;
  return writable && file_text(r.file.path) == snapshot;
}

bool write_back(const Run& r, const std::string& snapshot) {
  if (snapshot.empty()) return false;
  if (unchanged(r, snapshot)) {
    say("configuration unchanged: " + r.file.path + " is kept as it is");
    return true;
  }
  try {
    varox::config::save_atomically(r.file.path, snapshot);
    say("configuration written back to " + r.file.path);
    return true;
  } catch (const varox::config::ConfigError& e) {
    varox::printftostderr("camserver", "%s", e.what());
  }
  return false;
}

int stop(Run& r, varox::Server& srv, const std::string& reason) {
  say("stopping (" + reason + ")");
  r.api->service().server_state().set_stopping(reason);
  g_stop_signal.store(0);
  r.api->refuse_writes("the server is shutting down");
  const std::string snapshot = collect_snapshot(r);
  if (!snapshot.empty()) r.api->service().server_state().set_configuration_changed(file_text(r.file.path) != snapshot);
  int rc = shut_cameras_down(r) ? kExitOk : kExitError;

  if (r.front_ends_started) camserver::stop_front_ends();
  r.api->stop();
  srv.stop();
  // A camera that is still up (shutdown not finished) keeps its thread:
  // ending it would shut the camera down cold.
  bool abandon = rc != kExitOk;
  if (!abandon && !end_acquisition_threads(r)) {
    abandon = true;
    rc = kExitError;
  }
  if (!write_back(r, snapshot)) rc = kExitError;
  say(rc == kExitOk ? "stopped" : "stopped with errors");
  if (abandon) {
    // Threads still work on the locations: leave without destroying anything.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread allocates from the same few arenas.
  camserver::limit_malloc_arenas();
  Run r;
  std::string err;
  if (!camserver::take_front_end_options(&argc, argv, &err) ||
      !camserver::parse_command_line(argc, argv, &r.cl, &err)) {
    std::fprintf(stderr, "camserver: %s\n%s%s", err.c_str(), camserver::usage_text(), camserver::front_end_usage());
    return kExitUsage;
  }
  varox::set_log_format(r.cl.log_format);
  if (r.cl.help) {
    std::fputs(camserver::usage_text(), stdout);
    std::fputs(camserver::front_end_usage(), stdout);
    return kExitOk;
  }
  if (r.cl.describe) return run_describe(r.cl);

  // From here on a stop signal is honoured: before the start it ends the
  // process once the configuration is read (a bounded read), later it is
  // the clean stop.
  install_signal_handlers();
  varox::Server& srv = varox::Server::instance();
  if (int rc = load(r, srv); rc >= 0) return rc;
  if (int rc = start(r, srv); rc >= 0) return rc;
  const int rc = stop(r, srv, run_until_stop(r));
  if (camserver::front_ends_need_quick_exit()) {
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
