/*
 * Forks a child whose stdout and stderr go to files, polls for its exit, and reads those files
 * back as its output. A one-shot run does all this in one call, while the server object keeps the
 * pid between calls. An exit status can be collected from the kernel just once, so the object
 * stores it in `exit_code_` and checks that before it signals or waits again.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace servertest {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "camserver-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& text, int mode) const {
  std::string p = file(name);
  {
    std::ofstream out(p, std::ios::trunc);
    out << text;
  }
  // Sets the mode exactly, whatever the umask left at creation.
  chmod(p.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as "", so polling may start before the child has created it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Returns right after the fork; a failed open or exec shows up only as exit code 127.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& out_path,
            const std::string& err_path) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) _exit(127);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Added to the inherited environment, replacing variables of the same name.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test.
    _exit(127);
  }
  return pid;
}

// Death by a signal gives 128 plus its number, so SIGKILL gives 137. A time-out of 0 checks once
// without sleeping, which `running` relies on.
std::optional<int> wait_child(pid_t pid, double timeout_s) {
  for (int i = 0;; ++i) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
      return -1;
    }
    if (r < 0) return -1;
    if (i * 0.005 >= timeout_s) return std::nullopt;
    pause_ms(5);
  }
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, double timeout_s) {
  ScratchDir d;
  RunResult r;
  pid_t pid = spawn(program, args, env, d.file("out"), d.file("err"));
  auto code = wait_child(pid, timeout_s);
  if (!code) {
    kill(pid, SIGKILL);
    // Reaps the killed child; the result is dropped, so the exit code stays -1.
    wait_child(pid, 10);
  }
  r.exit_code = code.value_or(-1);
  r.out = read_file(d.file("out"));
  r.err = read_file(d.file("err"));
  return r;
}

std::map<std::string, std::string> ServerProcess::default_env(double clock_scale) {
  std::map<std::string, std::string> env;
  std::ostringstream s;
  // Streaming writes 1000 as "1000", without the trailing zeros of std::to_string.
  s << clock_scale;
  env["VAROX_CLOCK_SCALE"] = s.str();
  env["QCAM_SIM_CAMERAS"] = "exa-ultra:10001";
  return env;
}

ServerProcess::ServerProcess(const ScratchDir& dir, std::vector<std::string> args,
                             std::map<std::string, std::string> env, const std::string& program)
    : out_path_(dir.file("server.out")), err_path_(dir.file("server.err")) {
  pid_ = spawn(program, args, env, out_path_, err_path_);
}

ServerProcess::~ServerProcess() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (pid_ > 0 && !exit_code_) {
    kill(pid_, SIGKILL);
    wait_child(pid_, 10);
  }
}

int ServerProcess::wait_for_port(double timeout_s) {
  const std::string marker = "serving http://";
  for (int i = 0; i < static_cast<int>(timeout_s * 200); ++i) {
    std::string o = out();
    auto at = o.find(marker);
    auto slash = at == std::string::npos ? at : o.find('/', at + marker.size());
    auto colon = slash == std::string::npos ? slash : o.rfind(':', slash);
    if (colon != std::string::npos && colon > at) {
      port_ = std::stoi(o.substr(colon + 1, slash - colon - 1));
      return port_;
    }
    if (!running()) return 0;
    pause_ms(5);
  }
  return 0;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0 && !exit_code_) kill(pid_, sig);
}

std::optional<int> ServerProcess::wait_exit(double timeout_s) {
  if (exit_code_) return exit_code_;
  // Stays empty on a time-out, so the call can be repeated.
  exit_code_ = wait_child(pid_, timeout_s);
  return exit_code_;
}

bool ServerProcess::running() {
  if (exit_code_) return false;
  auto c = wait_child(pid_, 0);
  // Keeps the status this check reaped for a later `wait_exit`.
  if (c) exit_code_ = c;
  return !exit_code_;
}

std::string ServerProcess::out() const { return read_file(out_path_); }
std::string ServerProcess::err() const { return read_file(err_path_); }

}  // namespace servertest
