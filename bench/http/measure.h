// Time and percentiles for the HTTP benchmarks (the process clock, real
// time unless VAROX_CLOCK_SCALE is set).
#pragma once

#include <algorithm>
#include <vector>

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

}  // namespace httpbench
