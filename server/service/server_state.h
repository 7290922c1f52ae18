// What the server as a whole is doing, for its clients: starting, running,
// or stopping while its cameras warm up before they are switched off.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace camserver {

// The warm-up of one camera during the stop.
struct WarmUp {
  std::string location;
  bool up = true;                           // false once the camera is switched off
  std::optional<double> temperature_c;      // the last reading
  double switch_off_above_c = 0;            // the camera is switched off once warmer
  std::optional<double> warming_c_per_min;  // from the last two readings
  std::optional<double> seconds_left;       // while it warms; clock seconds
};

class ServerState {
 public:
  void set_running();
  // The stop began (`reason`: "interrupt", "SIGTERM", "--seconds reached", …).
  void set_stopping(const std::string& reason);
  void set_warm_up(std::vector<WarmUp> cameras);
  // Whether the stop has values to write back into the configuration file
  // (known once the values to keep are collected, at the stop's start).
  void set_configuration_changed(bool changed);

  // {"state": "starting" | "running" | "stopping"} and, while stopping,
  // "reason", "stopping_for_s" (clock seconds) and "cameras": one object per
  // camera location with "location", "up", "temperature", "switch_off_above",
  // "warming_per_min" and "seconds_left" (null while not known), and
  // "configuration_changed": true when values will be written back into the
  // configuration file, false when it stays as it is, null until known.
  nlohmann::json json() const;

 private:
  enum class Phase { starting, running, stopping };
  mutable std::mutex mx_;
  Phase phase_ = Phase::starting;
  std::string reason_;
  std::int64_t stop_started_us_ = 0;
  std::vector<WarmUp> cameras_;
  std::optional<bool> configuration_changed_;
};

}  // namespace camserver
