// A bounded ring of the statistics updates of a location (see
// varox/stats_history.h). Written by the statistics thread, read by any.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "varox/stats_history.h"

namespace varox::detail {

class StatsHistoryRing {
 public:
  explicit StatsHistoryRing(std::size_t capacity = stats_history_updates);

  // Keeps an update, numbering it; the oldest goes once the ring is full.
  void add(std::int64_t time_ms, std::shared_ptr<const std::vector<std::string>> names, std::vector<double> values);
  // The updates numbered above `after_seq`, oldest first.
  std::vector<StatsUpdate> after(std::uint64_t after_seq) const;
  std::uint64_t last_seq() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mx_;
  std::deque<StatsUpdate> updates_;  // under mx_
  std::uint64_t seq_ = 0;            // under mx_
};

}  // namespace varox::detail
