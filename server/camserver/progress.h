// Progress lines of a running server: the cooling toward the set point while
// it lasts, then a short acquisition summary now and then.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace camserver
