// The statistics consumer of a camera location's frame pipeline: its own
// thread takes every frame from a bounded queue and computes the statistics
// of the whole frame and of the location's regions (STATS.REGIONS). The
// camera never waits for it: a frame that finds the queue full is skipped and
// counted (STATS.SKIPPED). The latest values go to the location's read-only
// properties at most STATS.RATE times a second, with the alarm state of each
// region's sum against its limits (STATS.LIMITS). On while STATS.ON is 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "consumer_thread.h"
#include "correction.h"
#include "frame_pipeline.h"
#include "frame_stats.h"
#include "stats_history.h"
#include "varox/property_info.h"

class bcam_base;

namespace varox::detail {

// Alarm limits of a region's sum; either bound may be absent.
struct StatsLimit {
  std::string name;  // a region's name, or "frame"
  std::optional<double> low, high;
  friend bool operator==(const StatsLimit&, const StatsLimit&) = default;
};
// Parses "name low high; ..." ("-" for no bound). False with a reason.
bool parse_stats_limits(std::string_view text, std::vector<StatsLimit>* out, std::string* error);

enum class Alarm : int { ok = 0, below = 1, above = 2 };
Alarm alarm_of(const RegionStats& s, const StatsLimit* limit);

std::vector<double> stats_values(const RegionStats& s, Alarm alarm, std::uint32_t frame);

inline constexpr double stats_default_rate_hz = 10;
// The update rate in force for a STATS.RATE value (0.1 to 1000 per second).
double stats_rate_in_force(double hz);

// The statistics properties' declarations (part of the camera base's).
std::span<const PropertyDeclaration> stats_property_declarations();
// Declares the statistics properties of a location and sets their defaults.
void declare_stats_properties(bcam_base& cam);

class FrameStatsStage {
 public:
  // With `correction`, the frames are corrected on its thread first when the
  // statistics take corrected frames (CORR.USE).
  FrameStatsStage(bcam_base* cam, std::size_t max_bytes, CorrectionImages* correction = nullptr);
  ~FrameStatsStage();
  FrameStatsStage(const FrameStatsStage&) = delete;
  FrameStatsStage& operator=(const FrameStatsStage&) = delete;

  // Follows STATS.ON: starts the thread once on; whether it is on. Cheap;
  // called for each frame.
  bool follow_config();
  // Hands a frame over; false (counted as skipped) when the queue is full.
  bool submit(std::shared_ptr<const Frame> f) { return queue_->push(std::move(f)); }
  // A frame that never reached the queue (no pool frame free): skipped.
  void count_lost() { queue_->count_lost(); }
  void stop();
  bool on() const;
  void set_max_bytes(std::size_t n);

  std::uint64_t computed() const { return computed_.load(); }
  std::uint64_t skipped() const { return queue_->lost(); }
  // Waits until every queued frame's statistics are computed and the latest
  // published; false on time-out (clock time).
  bool wait_idle(std::int64_t timeout_ms);
  // The updates published after update `after_seq`, oldest first.
  std::vector<StatsUpdate> history(std::uint64_t after_seq) const { return history_.after(after_seq); }
  std::uint64_t last_update() const { return history_.last_seq(); }

 private:
  void process(const Frame& f);
  void publish();
  void follow_settings();
  void keep_in_history();

  bcam_base* cam_;
  CorrectionImages* correction_;
  std::shared_ptr<FrameQueue> queue_;
  std::atomic<std::uint64_t> computed_{0};
  std::atomic<std::uint64_t> published_seq_{0};
  StatsHistoryRing history_;

  // Stats thread only.
  StatsComputer computer_;
  std::vector<std::uint16_t> corrected_;  // the frame's pixels corrected
  std::vector<RegionStats> stats_;  // of the frame being processed: the whole frame, then the regions
  std::string regions_text_ = "\x01", limits_text_ = "\x01";  // texts parsed last (none yet)
  std::uint64_t settings_stores_ = ~std::uint64_t{0};         // their stores counted then (none yet)
  std::vector<StatsRegion> regions_;
  std::shared_ptr<const std::vector<std::string>> names_;  // "frame", then the regions'
  std::vector<StatsLimit> limits_;
  std::vector<std::vector<double>> latest_;  // per slot: whole frame, then the regions
  std::vector<Alarm> alarms_;                // of the published values
  std::uint64_t latest_seq_ = 0;             // frames computed into latest_
  std::int64_t last_publish_us_ = 0;

  ConsumerThread thread_;  // last: it ends before what it uses goes
};

}  // namespace varox::detail
