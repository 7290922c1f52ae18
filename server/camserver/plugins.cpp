/*
 * Turns a function code into a location object by way of a shared library. create() calls load()
 * on first use of a code; load() opens the library, looks up its factory and stores both pointers
 * in libs_ under that code, and create() then calls the factory. The simulator methods search the
 * handles in libs_ for mangled symbol names, so they can find something only after a library has
 * been loaded.
 */
#include "plugins.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <exception>
#include <filesystem>

#include "varox/server.h"

namespace camserver {

namespace {
constexpr unsigned kSimulatorNoCamera = 20990;  // the SDK's "no camera" status
}  // namespace

std::string library_for_fct_code(int fct_code) {
  switch (fct_code) {
    case 801:
      return "libquorin.so";
    default:
      return {};
  }
}

std::string executable_dir() {
  char buf[PATH_MAX + 1] = {};
  // readlink writes no terminating zero, so the path is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return ".";
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path().string();
}

// The handles are not closed, because locations and the function objects handed out by the
// simulator methods point at code inside the libraries.
PluginSet::~PluginSet() = default;

bool PluginSet::load(int fct_code, std::string* error) {
  if (libs_.count(fct_code)) return true;
  std::string file = library_for_fct_code(fct_code);
  if (file.empty()) {
    *error = "no location library for function code " + std::to_string(fct_code);
    return false;
  }
  std::string path = (std::filesystem::path(dir_) / file).string();
  // Clears an older error, so that the text read after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here with a message instead of at their first call.
  // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    *error = "cannot load " + path + ": " + (e ? e : "unknown error");
    return false;
  }
  void* f = dlsym(h, "varox_create_location");
  if (!f) {
    *error = path + " exports no varox_create_location";
    return false;
  }
  libs_[fct_code] = Lib{h, f};
  return true;
}

EqFct* PluginSet::create(int fct_code, std::string* error) {
  auto it = libs_.find(fct_code);
  if (it == libs_.end() && !load(fct_code, error)) return nullptr;
  // load() has inserted the entry by now, so the lookup is repeated.
  it = libs_.find(fct_code);
  auto factory = reinterpret_cast<varox_create_location_fn>(it->second.factory);
  EqFct* loc = nullptr;
  try {
    loc = factory(fct_code);
  } catch (const std::exception& e) {
    *error = std::string("creating the location failed: ") + e.what();
    return nullptr;
  }
  if (!loc) *error = "the location library does not create function code " + std::to_string(fct_code);
  return loc;
}

std::function<void()> PluginSet::simulator_trigger() const {
  // qcamsim::fire_trigger(), present only when the SDK library is the simulator.
  for (const auto& [code, lib] : libs_) {
    // dlsym on a handle also searches the libraries it depends on, which is how a symbol of the
    // SDK is found through the location library.
    if (void* sym = dlsym(lib.handle, "_ZN7qcamsim12fire_triggerEv")) {
      auto fn = reinterpret_cast<void (*)()>(sym);
      return [fn] { fn(); };
    }
  }
  return {};
}

std::function<void(bool)> PluginSet::simulator_disconnect() const {
  // qcamsim::disconnect(int camera_index, bool gone, unsigned code)
  for (const auto& [code, lib] : libs_) {
    if (void* sym = dlsym(lib.handle, "_ZN7qcamsim10disconnectEibj")) {
      auto fn = reinterpret_cast<void (*)(int, bool, unsigned)>(sym);
      return [fn](bool gone) { fn(0, gone, kSimulatorNoCamera); };
    }
  }
  return {};
}

bool PluginSet::limit_simulator_call_log(std::size_t entries) const {
  // qcamsim::set_call_log_limit(std::size_t)
  for (const auto& [code, lib] : libs_) {
    if (void* sym = dlsym(lib.handle, "_ZN7qcamsim18set_call_log_limitEm")) {
      reinterpret_cast<void (*)(std::size_t)>(sym)(entries);
      return true;
    }
  }
  return false;
}

}  // namespace camserver
