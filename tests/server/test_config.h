// Configuration texts for the server tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace servertest {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Replaces the value of `key` in `base` or appends it; an empty value removes the key.
inline Settings with(Settings base, const Settings& changes) {
  for (const auto& [k, v] : changes) {
    bool found = false;
    for (auto it = base.begin(); it != base.end(); ++it) {
      if (it->first == k) {
        found = true;
        if (v.empty())
          base.erase(it);
        else
          it->second = v;
        break;
      }
    }
    if (!found && !v.empty()) base.emplace_back(k, v);
  }
  return base;
}

inline Settings server_settings() {
  return {{"update_period_ms", "1000"}, {"bind", "\"127.0.0.1\""}, {"port", "0"}, {"data_dir", "\"data\""}};
}

// One simulated exa-ultra (512 x 512) acquiring full frames continuously,
// cooling toward -60 C, writing no files.
inline Settings camera_settings() {
  return {{"CAMERA.ID", "0"},   {"INIT.PATH", "\"/usr/local/etc/quorin\""},
          {"EXPOSURE", "0.05"}, {"ACQ.MODE", "5"},
          {"READ.MODE", "4"},   {"TRIGGER.MODE", "0"},
          {"N.ACCUM", "1"},
          {"HBIN", "1"},        {"VBIN", "1"},
          {"X.START", "1"},     {"X.END", "512"},
          {"Y.START", "1"},     {"Y.END", "512"},
          {"TEMP.SET", "-60"},  {"COOLER.ON", "1"},
          {"SAVE.IMAGE", "0"},  {"START", "1"}};
}

inline std::string section(const std::string& name, const Settings& s, const std::string& fct_code = "") {
  std::string t = "[" + name + "]\n";
  if (!fct_code.empty()) t += "fct_code = " + fct_code + "\n";
  for (const auto& [k, v] : s) t += k + " = " + v + "\n";
  return t + "\n";
}

inline std::string config_text(const Settings& server = server_settings(), const Settings& camera = camera_settings()) {
  return "# test configuration\n" + section("server", server) + section("CAM1", camera, "801");
}

}  // namespace servertest
