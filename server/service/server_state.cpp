/*
 * Keeps the server's phase and the progress of its stop, and renders both as JSON. The phase only
 * moves forward, from starting through running to stopping, or straight to stopping. Setters and
 * json() take the same mutex, so a reader never sees a half-changed state.
 */
#include "server_state.h"

#include "varox/clock.h"

namespace camserver {

namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

void ServerState::set_running() {
  std::lock_guard<std::mutex> lk(mx_);
  // A stop may begin before the start is finished; the late call must not turn stopping back into
  // running.
  if (phase_ == Phase::starting) phase_ = Phase::running;
}

void ServerState::set_stopping(const std::string& reason) {
  std::lock_guard<std::mutex> lk(mx_);
  // The first stop wins: later calls change neither the reason nor the time the stop is measured
  // from.
  if (phase_ == Phase::stopping) return;
  phase_ = Phase::stopping;
  reason_ = reason;
  stop_started_us_ = varox::clock::steady_us();
}

void ServerState::set_warm_up(std::vector<WarmUp> cameras) {
  std::lock_guard<std::mutex> lk(mx_);
  cameras_ = std::move(cameras);
}

void ServerState::set_configuration_changed(bool changed) {
  std::lock_guard<std::mutex> lk(mx_);
  configuration_changed_ = changed;
}

nlohmann::json ServerState::json() const {
  std::lock_guard<std::mutex> lk(mx_);
  switch (phase_) {
    case Phase::starting:
      return {{"state", "starting"}};
    case Phase::running:
      return {{"state", "running"}};
    case Phase::stopping:
      break;
  }
  nlohmann::json cams = nlohmann::json::array();
  for (const WarmUp& w : cameras_)
    cams.push_back({{"location", w.location},
                    {"up", w.up},
                    {"temperature", or_null(w.temperature_c)},
                    {"switch_off_above", w.switch_off_above_c},
                    {"warming_per_min", or_null(w.warming_c_per_min)},
                    {"seconds_left", or_null(w.seconds_left)}});
  // The steady clock counts microseconds: a stop begun at 2000000 and read at 5500000 shows 3.5.
  return {{"state", "stopping"},
          {"reason", reason_},
          {"stopping_for_s", static_cast<double>(varox::clock::steady_us() - stop_started_us_) / 1e6},
          {"cameras", std::move(cams)},
          {"configuration_changed", or_null(configuration_changed_)}};
}

}  // namespace camserver
