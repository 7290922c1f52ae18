// Progress lines of a running server: the cooling toward the set point while
// it lasts, then a short acquisition summary now and then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server_state.h"

class bcam_base;

namespace camserver {

class RunProgress {
 public:
  explicit RunProgress(std::vector<bcam_base*> cameras);
  // Prints what is due; called from the server's run loop.
  void tick();

  static constexpr std::int64_t kCoolingEveryUs = 5'000'000;   // clock time
  static constexpr std::int64_t kSummaryEveryUs = 60'000'000;  // clock time

 private:
  struct Camera {
    bcam_base* cam;
    std::int64_t next_us = 0;
    bool stabilised = false;
  };
  std::vector<Camera> cams_;
};

// Progress lines while the stop waits for the sensors to warm up before the
// cameras are switched off: temperature, warming rate, estimated time left,
// and what another stop signal does. The same figures go to `publish` for
// the server's clients.
class StopProgress {
 public:
  using Publish = std::function<void(std::vector<WarmUp>)>;
  // `warm_c`: the temperature above which a camera is switched off.
  StopProgress(std::vector<bcam_base*> cameras, float warm_c, Publish publish = {});
  // Prints a line per camera still up when one is due, or at once when `asked`
  // (another stop signal came), and publishes the state of every camera.
  void tick(bool asked);
  // Publishes the final state once no camera waits any more.
  void done();

  static constexpr std::int64_t kEveryUs = 5'000'000;  // clock time

 private:
  struct Camera {
    bcam_base* cam;
    float last_c = 0;
    std::int64_t last_us = -1;
  };
  WarmUp warm_up_now(const Camera& c) const;
  std::vector<Camera> cams_;
  float warm_c_;
  Publish publish_;
  std::int64_t next_us_ = 0;
};

// "1 min 25 s", "40 s"; for estimates shown to a person.
std::string duration_text(double seconds);

}  // namespace camserver
