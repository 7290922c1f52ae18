// Time and percentiles for the HTTP benchmarks (the process clock, real
// time unless VAROX_CLOCK_SCALE is set).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "loopback_client.h"
#include "varox/clock.h"

namespace httpbench {

inline double now_s() { return static_cast<double>(varox::clock::steady_us()) * 1e-6; }

// The p-th percentile (0-100) of `v` (reordered); 0 when empty.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Waits up to `seconds` for the location's first image (bring-up takes a
// few seconds). False when none came.
inline bool wait_for_image(int port, const std::string& loc, double seconds) {
  camhttp::LoopbackClient c;
  for (double t0 = now_s(); now_s() - t0 < seconds;) {
    if (!c.connected() && !c.connect("127.0.0.1", port)) return false;
    auto r = c.request("GET", "/api/locations/" + loc + "/image?format=raw");
    if (r && r->status == 200) return true;
    if (!r) c.close();
    varox::clock::sleep_ms(50);
  }
  return false;
}

}  // namespace httpbench
