// A camserver (or camctl) run as a child process of a test, with its output
// captured in files of a scratch directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

// A fresh directory under the system's temporary directory, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text, int mode = 0644) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

struct RunResult {
  int exit_code = -1;  // -1: did not exit in time (then killed)
  std::string out, err;
};

// Runs a program to its end (at most `timeout_s` real seconds).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}, double timeout_s = 60);

class ServerProcess {
 public:
  // Environment for every run: the fast clock and one simulated exa-ultra.
  static std::map<std::string, std::string> default_env(double clock_scale = 1000);

  ServerProcess(const ScratchDir& dir, std::vector<std::string> args,
                std::map<std::string, std::string> env = default_env(), const std::string& program = CAMSERVER_PATH);
  ~ServerProcess();  // kills the process when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the "serving http://HOST:PORT/" line; 0 when the process ended
  // or nothing came within `timeout_s`.
  int wait_for_port(double timeout_s = 30);
  int port() const { return port_; }

  void signal(int sig);
  // Waits for the exit; nullopt when it did not end within `timeout_s`.
  std::optional<int> wait_exit(double timeout_s = 60);
  bool running();

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

  // Waits until `pred(err())` holds (or the time-out passes); the result of the last check.
  template <class Pred>
  bool wait_err(Pred pred, double timeout_s = 30);

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_code_;
};

// Real-time sleep of the test itself (the server's time runs on its own clock).
void pause_ms(int ms);

template <class Pred>
bool ServerProcess::wait_err(Pred pred, double timeout_s) {
  for (int i = 0; i < static_cast<int>(timeout_s * 100); ++i) {
    if (pred(err())) return true;
    pause_ms(10);
  }
  return pred(err());
}

}  // namespace servertest
