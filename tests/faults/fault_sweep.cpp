// Fault sweep: every SDK function the plug-in calls is forced to fail (with
// each code of its row of the table below, once and for good) in each phase
// of a location's life: bring-up, settings cycle, acquisition, background
// image, shutdown; and the camera is disconnected, its acquisition stuck and
// its readout slowed, in each phase. Every case runs in a child process on
// the fast clock, so a crash or a hang is one row of the table. A case passes
// when the child neither crashes nor hangs, a line names the failure, the
// frame counter counts only images the camera delivered, no cold shutdown
// happened, and once the fault is cleared the location acquires again
// without a restart. A line names the failure when a run of the same phase
// without a fault does not print it (one such run per phase comes first, as
// the first rows of the table) and it holds the status text, the code, the
// function's name or the words the calling code uses for that failure.
//
//   fault_sweep            representative cases (the test suite runs these)
//   fault_sweep --full     every case
//   options: --phase NAME  --function NAME  --jobs N  --verbose
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eq_quorin.h"
#include "full_frame.h"
#include "qcamsim/control.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace {

constexpr double kScale = 100.0;       // clock scale of a case
constexpr int kUpdatePeriodMs = 1000;  // server update period (clock ms)
constexpr double kFaultRealS = 0.3;    // how long a fault lasts (30 update periods)
constexpr double kRecoverRealS = 20.0; // at most, for images after the fault is cleared
constexpr int kCaseLimitS = 60;        // a child that takes longer hangs

enum class Phase { bringup, settings, acquisition, calibration, shutdown };
const char* const kPhaseNames[] = {"bring-up", "settings", "acquisition", "calibration", "shutdown"};

enum class Kind { none, forced, disconnect, stuck, slow };

struct Case {
  Phase phase;
  Kind kind;
  std::string function;  // forced: the SDK function
  int code = 0;          // forced: its result
  int times = 1;         // forced: 1 = once, -1 = until cleared
  std::string label() const {
    switch (kind) {
      case Kind::disconnect: return "camera disconnected";
      case Kind::stuck: return "acquisition stuck";
      case Kind::slow: return "readout 20x slower";
      case Kind::none:
        return "no fault (lines of a normal run)";
      case Kind::forced: break;
    }
    return function + " -> " + std::to_string(code) + (times < 0 ? " always" : " once");
  }
};

// SDK functions the plug-in calls and the codes they answer with when they
// fail. Every function can also answer "not initialised" and "ACK error".
struct FunctionCodes {
  const char* function;
  std::vector<int> codes;
};
const std::vector<FunctionCodes> kFunctions = {
    {"GetAvailableCameras", {}},
    {"GetCameraHandle", {QCAM_P1INVALID}},
    {"SetCurrentCamera", {QCAM_P1INVALID}},
    {"Initialize", {QCAM_ERROR_FILELOAD, QCAM_ERROR_VXD_INIT, QCAM_USBERROR}},
    {"GetCameraSerialNumber", {}},
    {"GetCapabilities", {}},
    {"GetHeadModel", {}},
    {"GetDetector", {}},
    {"GetBitDepth", {QCAM_P1INVALID}},
    {"GetNumberHSSpeeds", {QCAM_P1INVALID}},
    {"GetHSSpeed", {QCAM_P3INVALID}},
    {"GetNumberVSSpeeds", {}},
    {"GetVSSpeed", {QCAM_P1INVALID}},
    {"GetNumberPreAmpGains", {}},
    {"GetPreAmpGain", {QCAM_P1INVALID}},
    {"GetNumberAmp", {}},
    {"GetTemperatureRange", {}},
    {"GetEMGainRange", {}},
    {"GetShutterMinTimes", {QCAM_NOT_SUPPORTED}},
    {"IsTriggerModeAvailable", {QCAM_INVALID_MODE}},
    {"GetAcquisitionTimings", {QCAM_ACQUIRING}},
    {"PrepareAcquisition", {QCAM_ACQUIRING}},
    {"StartAcquisition", {QCAM_ACQUIRING}},
    {"AbortAcquisition", {}},
    {"GetStatus", {}},
    {"GetNumberFramesAcquired", {}},
    {"WaitForAcquisition", {QCAM_NO_NEW_DATA}},
    {"CancelWait", {}},
    {"GetAcquiredData16", {QCAM_NO_NEW_DATA, QCAM_P2INVALID, QCAM_ACQUIRING}},
    {"GetMostRecentImage16", {QCAM_NO_NEW_DATA, QCAM_P2INVALID}},
    {"SetBaselineClamp", {QCAM_ACQUIRING}},
    {"SetReadMode", {QCAM_P1INVALID, QCAM_ACQUIRING}},
    {"SetAcquisitionMode", {QCAM_P1INVALID, QCAM_ACQUIRING}},
    {"SetImage", {QCAM_P1INVALID, QCAM_P4INVALID, QCAM_ACQUIRING}},
    {"SetExposureTime", {QCAM_P1INVALID, QCAM_ACQUIRING}},
    {"SetNumberAccumulations", {QCAM_P1INVALID}},
    {"SetAccumulationCycleTime", {QCAM_P1INVALID}},
    {"SetKineticCycleTime", {QCAM_P1INVALID}},
    {"SetTriggerMode", {QCAM_P1INVALID, QCAM_ACQUIRING}},
    {"SetFastExtTrigger", {QCAM_P1INVALID}},
    {"SetShutter", {QCAM_P1INVALID, QCAM_NOT_SUPPORTED}},
    {"SetShutterEx", {QCAM_P1INVALID}},
    {"SetHSSpeed", {QCAM_P2INVALID, QCAM_ACQUIRING}},
    {"SetVSSpeed", {QCAM_P1INVALID}},
    {"SetPreAmpGain", {QCAM_P1INVALID}},
    {"SetOutputAmplifier", {QCAM_P1INVALID}},
    {"SetEMCCDGain", {QCAM_P1INVALID}},
    {"SetEMGainMode", {QCAM_P1INVALID}},
    {"SetEMAdvanced", {QCAM_P1INVALID}},
    {"SetVSAmplitude", {QCAM_P1INVALID}},
    {"SetHighCapacity", {QCAM_P1INVALID}},
    {"CoolerON", {}},
    {"CoolerOFF", {}},
    {"SetTemperature", {QCAM_P1INVALID}},
    {"GetTemperatureF", {}},
    {"SetFanMode", {QCAM_P1INVALID}},
};

// Lines that name a failure in the words of the calling code, without the
// function's name or the status text.
struct NamedBy {
  const char* function;
  const char* words;
};
const NamedBy kNamedBy[] = {
    {"GetAvailableCameras", "camera_select(): Failed to obtain number of cameras"},
    {"GetCameraHandle", "camera_select(): Failed to obtain camera handle"},
    {"SetCurrentCamera", "camera_select(): Failed to set camera"},
    {"IsTriggerModeAvailable", "Trigger type: "},  // "Trigger type: %d is not available "
};

// The lines a run of each phase prints without a fault (filled before the
// cases' children are forked): such a line says nothing about a fault.
std::set<std::string> g_normal_lines[5];

// The representative cases the test suite runs.
std::vector<Case> ci_cases() {
  std::vector<Case> out;
  auto forced = [&](Phase p, const char* fn, int code, int times) { out.push_back({p, Kind::forced, fn, code, times}); };
  forced(Phase::bringup, "Initialize", QCAM_ERROR_VXD_INIT, -1);
  forced(Phase::bringup, "GetDetector", QCAM_ERROR_ACK, 1);
  forced(Phase::bringup, "GetCapabilities", QCAM_NOT_INITIALIZED, -1);
  forced(Phase::settings, "SetExposureTime", QCAM_P1INVALID, -1);
  forced(Phase::settings, "SetImage", QCAM_ACQUIRING, 1);
  forced(Phase::settings, "GetTemperatureF", QCAM_ERROR_ACK, -1);
  forced(Phase::acquisition, "GetStatus", QCAM_ERROR_ACK, -1);
  forced(Phase::acquisition, "StartAcquisition", QCAM_ERROR_ACK, -1);
  forced(Phase::acquisition, "GetAcquiredData16", QCAM_NO_NEW_DATA, -1);
  forced(Phase::acquisition, "CancelWait", QCAM_NOT_INITIALIZED, -1);
  forced(Phase::calibration, "GetAcquiredData16", QCAM_ERROR_ACK, 1);
  forced(Phase::calibration, "SetAcquisitionMode", QCAM_P1INVALID, -1);
  forced(Phase::shutdown, "GetTemperatureF", QCAM_ERROR_ACK, -1);
  forced(Phase::shutdown, "GetStatus", QCAM_ERROR_ACK, -1);
  forced(Phase::shutdown, "AbortAcquisition", QCAM_ERROR_ACK, -1);
  for (Phase p : {Phase::bringup, Phase::acquisition, Phase::shutdown})
    for (Kind k : {Kind::disconnect, Kind::stuck, Kind::slow}) out.push_back({p, k, {}, 0, 0});
  return out;
}

std::vector<Case> full_cases() {
  std::vector<Case> out;
  for (int p = 0; p < 5; ++p) {
    const Phase phase = static_cast<Phase>(p);
    for (const FunctionCodes& f : kFunctions) {
      std::vector<int> codes = {QCAM_NOT_INITIALIZED, QCAM_ERROR_ACK};
      codes.insert(codes.end(), f.codes.begin(), f.codes.end());
      for (int code : codes)
        for (int times : {1, -1}) out.push_back({phase, Kind::forced, f.function, code, times});
    }
    for (Kind k : {Kind::disconnect, Kind::stuck, Kind::slow}) out.push_back({phase, k, {}, 0, 0});
  }
  return out;
}

// ---- one case, in a child process -------------------------------------------

struct Outcome {
  bool called = false;     // the fault met the plug-in
  bool line = false;       // a line names it
  bool counters = false;   // frames counted <= images delivered by the camera
  bool no_cold = false;    // no shutdown with a cold sensor
  bool recovered = false;  // images again once the fault was cleared
};

double real_now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pause_real(double s) { varox::clock::sleep_us(static_cast<std::int64_t>(s * 1e6 * kScale)); }

template <class P>
bool within_real(double s, P pred) {
  const double end = real_now_s() + s;
  while (!pred()) {
    if (real_now_s() > end) return pred();
    pause_real(0.0005);
  }
  return true;
}

class CaseRun {
 public:
  CaseRun(const Case& c, bool verbose) : c_(c), capture_(verbose) {}
  Outcome run();
  std::vector<std::string> lines() const { return capture_.texts(); }

 private:
  void configure(const char* name, const char* text) {
    std::string err;
    if (D_fct* p = cam_.find_property(name)) p->read_config(text, &err);
  }
  void start_fault();
  void clear_fault();
  bool fault_met() const;
  bool image_after(std::uint64_t seq, double real_s) {
    return cam_.wait_for_image_after(seq, static_cast<std::int64_t>(real_s * 1000 * kScale), nullptr);
  }
  void phase_actions();
  bool line_names_fault();

  const Case& c_;
  varox::LineCapture capture_;
  EqFctQuorin cam_;
  std::size_t lines_before_ = 0;
};

void CaseRun::start_fault() {
  lines_before_ = capture_.texts().size();
  qcamsim::clear_calls();
  switch (c_.kind) {
    case Kind::forced: qcamsim::force(c_.function, c_.code, c_.times); break;
    case Kind::disconnect: qcamsim::disconnect(0, true); break;
    case Kind::stuck: qcamsim::set_stuck(0, true); break;
    case Kind::slow: qcamsim::set_readout_factor(0, 20.0); break;
    case Kind::none:
      break;
  }
}

void CaseRun::clear_fault() {
  qcamsim::clear_forced();
  qcamsim::disconnect(0, false);
  qcamsim::set_readout_factor(0, 1.0);
  if (c_.kind == Kind::stuck) {
    qcamsim::set_stuck(0, false);
    AbortAcquisition();  // the camera gets going again
  }
}

bool CaseRun::fault_met() const {
  if (c_.kind != Kind::forced) return true;
  for (const qcamsim::Call& call : qcamsim::calls())
    if (call.function == c_.function && static_cast<int>(call.result) == c_.code) return true;
  return false;
}

// True when `number` stands in `line` as a number of its own (not inside a
// longer one such as a reading).
bool has_number(const std::string& line, const std::string& number) {
  auto part_of_number = [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.' || ch == '-'; };
  for (std::size_t at = line.find(number); at != std::string::npos; at = line.find(number, at + 1)) {
    const std::size_t end = at + number.size();
    if ((at == 0 || !part_of_number(line[at - 1])) && (end == line.size() || !part_of_number(line[end]))) return true;
  }
  return false;
}

// A line after the fault began, and not one of a normal run of the phase,
// has the code's text (as the plug-in shows it), the code, the function's
// name or the words the calling code uses for its failure.
bool CaseRun::line_names_fault() {
  if (c_.kind != Kind::forced) return true;  // the fault tests check those lines
  const std::string text = EqFctQuorin::status_text(c_.code);
  const std::vector<std::string> all = capture_.texts();
  const std::string code = std::to_string(c_.code);
  const std::set<std::string>& normal = g_normal_lines[static_cast<int>(c_.phase)];
  for (std::size_t i = lines_before_; i < all.size(); ++i) {
    const std::string& l = all[i];
    if (normal.count(l) != 0) continue;
    if (l.find(text) != std::string::npos || has_number(l, code) || l.find(c_.function) != std::string::npos)
      return true;
    for (const NamedBy& n : kNamedBy)
      if (c_.function == n.function && l.find(n.words) != std::string::npos) return true;
  }
  return false;
}

// What the location does while the fault lasts, by phase.
void CaseRun::phase_actions() {
  switch (c_.phase) {
    case Phase::bringup: cam_.init(); break;
    case Phase::settings: {
      cam_.mark_all_settings_changed();
      EqFctQuorin::accept(cam_.exposure_, 0.02f);
      cam_.exposure_.new_val = 0.03f;
      cam_.exposure_.changed = true;
      // A write after that cycle: the accumulations' read-back withdrew the
      // cycle time requested with them.
      pause_real(kFaultRealS / 2);
      cam_.t_accumulations_.new_val = 1.0f;
      cam_.t_accumulations_.changed = true;
      break;
    }
    case Phase::acquisition: break;
    case Phase::calibration:
      cam_.make_calib_.new_val = 1;
      cam_.make_calib_.changed = true;
      break;
    case Phase::shutdown: cam_.take_offline(); break;
  }
  pause_real(kFaultRealS);
}

Outcome CaseRun::run() {
  Outcome o;
  cam_.set_name("CAM1");
  for (const auto& [n, v] : test_support::kFullFrameSingleScans) configure(n.c_str(), v.c_str());
  for (auto [n, v] : {std::pair{"COOLER.ON", "1"}, {"TEMP.SET", "-20"}, {"N.ACCUM", "1"}}) configure(n, v);
  varox::Server& srv = varox::Server::instance();
  std::uint64_t images_before = 0;
  int counter_before = 0;
  if (c_.phase == Phase::bringup) {
    // The location's own bring-up meets the fault before the server runs, as
    // in the server; once running, its update loop would bring the camera up
    // at the same time.
    start_fault();
    phase_actions();
    srv.start();
  } else {
    cam_.init();
    srv.start();
    if (c_.phase == Phase::acquisition || c_.phase == Phase::shutdown) {
      cam_.start_.set_value(1);
      image_after(0, 10.0);
    }
    if (c_.phase == Phase::shutdown) qcamsim::set_sensor_temperature(0, -15.0f);
    images_before = qcamsim::frame_stats(0).delivered;
    counter_before = cam_.frame_counter_.value();
    start_fault();
    phase_actions();
  }
  o.called = fault_met();
  // The line may follow the failed call by a moment on a loaded machine.
  o.line = o.called && within_real(5.0, [&] { return line_names_fault(); });
  const int counted = cam_.frame_counter_.value() - counter_before;
  const auto delivered = static_cast<int>(qcamsim::frame_stats(0).delivered - images_before);
  o.counters = counted <= delivered + 1 && qcamsim::frame_stats(0).duplicated == 0;
  clear_fault();
  if (c_.phase == Phase::shutdown) {
    qcamsim::set_sensor_temperature(0, 15.0f);  // warmed up: the shutdown may end now
    within_real(kRecoverRealS, [&] { return !cam_.camera_up.load(); });
    cam_.set_online_wanted(true);
    cam_.online();
  }
  cam_.start_.set_value(1);
  o.recovered = image_after(cam_.latest_image_seq(), kRecoverRealS);
  o.no_cold = qcamsim::cold_shutdowns() == 0;
  srv.stop();
  if (cam_.thread_alive.load()) cam_.stop_camera_thread();
  within_real(5.0, [&] { return !cam_.thread_alive.load(); });
  srv.remove_location(&cam_);
  cam_.stop_services();
  return o;
}

// Runs a case in this (child) process and writes its outcome as five digits;
// with `lines_to`, the lines the case printed into that file.
[[noreturn]] void run_child(const Case& c, int fd, bool verbose, const std::string& lines_to) {
  varox::clock::set_scale(kScale);
  qcamsim::reset({{qcamsim::Family::exa_ultra, 10001}});
  char dir[] = "/tmp/fault_sweep_XXXXXX";
  if (!mkdtemp(dir)) _exit(3);
  varox::Server::instance().set_data_dir(dir);
  varox::Server::instance().set_update_period(kUpdatePeriodMs);
  varox::Server::instance().set_recovery_interval_ms(2000);
  Outcome o;
  {
    CaseRun run(c, verbose);  // with --verbose its lines are echoed too
    o = run.run();
    if (!lines_to.empty()) {
      std::ofstream out(lines_to);
      for (const std::string& l : run.lines()) out << l << '\n';
      if (!out) _exit(5);
    }
  }
  std::filesystem::remove_all(dir);
  const char out[6] = {char('0' + o.called), char('0' + o.line), char('0' + o.counters), char('0' + o.no_cold),
                       char('0' + o.recovered), '\n'};
  if (write(fd, out, sizeof out) != sizeof out) _exit(4);
  _exit(0);
}

// ---- the parent: children, their results, the table ----------------------------

struct Result {
  std::string verdict;  // "ok", "not met", "CRASH", "HANG", "FAIL: ..."
  double seconds = 0;
  bool bad = false;
};

Result verdict_of(const std::string& digits, int status, bool hung, double secs) {
  Result r;
  r.seconds = secs;
  if (hung) return {"HANG", secs, true};
  if (WIFSIGNALED(status)) return {std::string("CRASH (signal ") + strsignal(WTERMSIG(status)) + ")", secs, true};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || digits.size() < 5)
    return {"CRASH (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")", secs, true};
  static const char* const kWhat[] = {"", "no line", "frames miscounted", "cold shutdown", "no recovery"};
  std::string missing;
  for (int i = 1; i < 5; ++i)
    if (digits[static_cast<std::size_t>(i)] != '1') missing += (missing.empty() ? "" : ", ") + std::string(kWhat[i]);
  const bool met = digits[0] == '1';
  if (!missing.empty() && (met || digits[4] != '1')) return {"FAIL: " + missing, secs, true};
  return {met ? "ok" : "ok (fault not met)", secs, false};
}

struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::size_t index = 0;
  double started = 0;
  std::string digits;
};

// Reads what the child wrote and judges it; a hung child is killed first.
Result finish(Child& ch, int status, bool hung) {
  if (hung) {
    kill(ch.pid, SIGKILL);
    waitpid(ch.pid, &status, 0);
  }
  char buf[16];
  ssize_t n;
  while ((n = read(ch.fd, buf, sizeof buf)) > 0) ch.digits.append(buf, static_cast<std::size_t>(n));
  close(ch.fd);
  return verdict_of(ch.digits, status, hung, real_now_s() - ch.started);
}

Child spawn(const std::vector<Case>& cases, std::size_t i, bool verbose, const std::string& lines_to) {
  int p[2];
  if (pipe(p) != 0) std::exit(2);
  std::fflush(nullptr);
  Child ch;
  ch.index = i;
  ch.started = real_now_s();
  ch.pid = fork();
  if (ch.pid == 0) {
    close(p[0]);
    // The table is the output; what a case prints is shown with --verbose.
    if (!verbose) {
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    }
    run_child(cases[i], p[1], verbose, lines_to);
  }
  close(p[1]);
  ch.fd = p[0];
  return ch;
}

// `lines_to`: empty, or per case the file its lines go to.
std::vector<Result> run_all(const std::vector<Case>& cases, int jobs, bool verbose,
                            const std::vector<std::string>& lines_to = {}) {
  std::vector<Result> results(cases.size());
  std::vector<Child> running;
  std::size_t next = 0;
  while (next < cases.size() || !running.empty()) {
    while (next < cases.size() && static_cast<int>(running.size()) < jobs) {
      running.push_back(spawn(cases, next, verbose, lines_to.empty() ? std::string() : lines_to[next]));
      ++next;
    }
    for (std::size_t k = 0; k < running.size();) {
      int status = 0;
      const bool hung = real_now_s() - running[k].started > kCaseLimitS;
      if (!hung && waitpid(running[k].pid, &status, WNOHANG) == 0) {
        ++k;
        continue;
      }
      Child ch = running[k];
      running.erase(running.begin() + static_cast<long>(k));
      const Result r = finish(ch, status, hung);
      results[ch.index] = r;
    }
    usleep(2000);
  }
  return results;
}

// A row per run, the count of each verdict and the summary line; the exit
// status (1 when a run was bad).
int print_report(const std::vector<Case>& cases, const std::vector<Result>& results, std::size_t normal_runs) {
  int bad = 0, met = 0;
  std::map<std::string, int> by_verdict;
  std::printf("%-12s %-44s %7s  %s\n", "phase", "fault", "seconds", "outcome");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("%-12s %-44s %7.2f  %s\n", kPhaseNames[static_cast<int>(cases[i].phase)], cases[i].label().c_str(),
                results[i].seconds, results[i].verdict.c_str());
    bad += results[i].bad ? 1 : 0;
    if (cases[i].kind == Kind::none) continue;  // not a case
    ++by_verdict[results[i].verdict];
    met += results[i].verdict == "ok" ? 1 : 0;
  }
  for (const auto& [verdict, n] : by_verdict) std::printf("%6d  %s\n", n, verdict.c_str());
  std::printf(
      "fault sweep: %zu cases after %zu runs without a fault, %d met the plug-in and recovered or refused "
      "cleanly, %d bad\n",
      cases.size() - normal_runs, normal_runs, met, bad);
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false, verbose = false;
  int jobs = 2;
  std::string only_phase, only_function;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--full") full = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--jobs" && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--phase" && i + 1 < argc) only_phase = argv[++i];
    else if (a == "--function" && i + 1 < argc) only_function = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--full] [--phase NAME] [--function NAME] [--jobs N] [--verbose]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Case> cases;
  for (const Case& c : full ? full_cases() : ci_cases()) {
    if (!only_phase.empty() && only_phase != kPhaseNames[static_cast<int>(c.phase)]) continue;
    if (!only_function.empty() && only_function != c.function) continue;
    cases.push_back(c);
  }
  // First a run without a fault of every phase the cases need: its lines are
  // the normal ones of that phase.
  std::vector<Case> normal_runs;
  std::vector<std::string> normal_files;
  char dir[] = "/tmp/fault_sweep_lines_XXXXXX";
  if (!mkdtemp(dir)) return 2;
  for (int p = 0; p < 5; ++p) {
    const Phase phase = static_cast<Phase>(p);
    if (std::none_of(cases.begin(), cases.end(), [&](const Case& c) { return c.phase == phase; })) continue;
    normal_runs.push_back({phase, Kind::none, {}, 0, 0});
    normal_files.push_back(std::string(dir) + "/" + kPhaseNames[p]);
  }
  std::vector<Result> results = run_all(normal_runs, jobs, verbose, normal_files);
  for (std::size_t i = 0; i < normal_runs.size(); ++i) {
    std::ifstream in(normal_files[i]);
    for (std::string l; std::getline(in, l);) g_normal_lines[static_cast<int>(normal_runs[i].phase)].insert(l);
  }
  std::filesystem::remove_all(dir);
  const std::vector<Result> case_results = run_all(cases, jobs, verbose);
  cases.insert(cases.begin(), normal_runs.begin(), normal_runs.end());
  results.insert(results.end(), case_results.begin(), case_results.end());

  return print_report(cases, results, normal_runs.size());
}
