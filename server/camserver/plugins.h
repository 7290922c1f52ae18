// Location libraries: loaded with dlopen from the server's plug-in directory
// (beside the executable, or the configured plugin_dir; never a path a client
// sends), one fixed file per function code, each exporting
// varox_create_location.
#pragma once

#include <functional>
#include <map>
#include <string>

class EqFct;

namespace camserver {

// Library file of the locations of a function code ("" when none is known).
std::string library_for_fct_code(int fct_code);

// Directory of the running executable.
std::string executable_dir();

class PluginSet {
 public:
  explicit PluginSet(std::string dir) : dir_(std::move(dir)) {}
  ~PluginSet();  // libraries stay loaded for the life of the process
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  const std::string& dir() const { return dir_; }

  // Loads the library of a function code (once). False with a message on failure.
  bool load(int fct_code, std::string* error);
  // Creates a location through the library's factory; null with a message when
  // the factory does not know the code or fails.
  EqFct* create(int fct_code, std::string* error);
  // The simulator's trigger function when the camera SDK behind a loaded
  // library is the simulator; empty otherwise.
  std::function<void()> simulator_trigger() const;
  // The simulator's disconnect switch for its first camera (true: the camera
  // goes away, false: it comes back) when the camera SDK is the simulator;
  // empty otherwise. For fault tests of front ends.
  std::function<void(bool)> simulator_disconnect() const;
  // When the camera SDK is the simulator, bounds its log of SDK calls (kept
  // for tests) to `entries`, so a long run does not hold a large log. False
  // when the SDK is not the simulator.
  bool limit_simulator_call_log(std::size_t entries) const;

 private:
  struct Lib {
    void* handle = nullptr;
    void* factory = nullptr;
  };
  std::string dir_;
  std::map<int, Lib> libs_;
};

}  // namespace camserver
