/*
 * Keeps the newest statistics updates under one mutex, numbers them in order of arrival and hands
 * out copies of those above a given number.
 */
#include "stats_history.h"

#include <algorithm>

namespace varox::detail {

StatsHistoryRing::StatsHistoryRing(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

void StatsHistoryRing::add(std::int64_t time_ms, std::shared_ptr<const std::vector<std::string>> names,
                           std::vector<double> values) {
  std::lock_guard<std::mutex> lk(mx_);
  // The constructor makes the capacity at least 1, so a full ring has a front to drop.
  if (updates_.size() == capacity_) updates_.pop_front();
  updates_.push_back(StatsUpdate{++seq_, time_ms, std::move(names), std::move(values)});
}

std::vector<StatsUpdate> StatsHistoryRing::after(std::uint64_t after_seq) const {
  std::lock_guard<std::mutex> lk(mx_);
  // Numbers ascend from 1, so a binary search works: with 5 to 9 held, after 6 gives 7, 8 and 9,
  // and after 0 gives all.
  auto first = std::upper_bound(updates_.begin(), updates_.end(), after_seq,
                                [](std::uint64_t s, const StatsUpdate& u) { return s < u.seq; });
  return {first, updates_.end()};
}

std::uint64_t StatsHistoryRing::last_seq() const {
  std::lock_guard<std::mutex> lk(mx_);
  return seq_;
}

}  // namespace varox::detail
