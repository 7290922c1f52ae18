/*
 * Computes each queued frame's statistics on a consumer thread and publishes the latest at a
 * limited rate. A frame goes through process(), which takes over changed settings, corrects the
 * pixels where asked and fills latest_; publish() then writes latest_ to the properties and the
 * history, or leaves it for the idle callback. Two counters tie these together: computed_ grows
 * with each processed frame, published_seq_ follows once the values are out, and wait_idle()
 * compares them. The parsed settings and buffers belong to the thread and have no lock.
 */
#include "stats_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "services.h"  // block_server_signals
#include "varox/bcam_base.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

constexpr std::int64_t idle_poll_ms = 50;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

static_assert(stats_field_names.size() == stats_field_count, "the history keeps every value of a region");

// Indexed by the Alarm value, so the order must match the enum.
const char* const kAlarmNames[] = {"ok", "below", "above"};

// Only ASCII letters fold: "Roi" equals "ROI", while other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// For "-" *out stays as it is, empty in a new StatsLimit, which means no bound. Otherwise the
// whole word has to be a finite number: "5x" stops at the x and "inf" is not finite, so both are
// refused.
bool parse_bound(const std::string& word, std::optional<double>* out) {
  if (word == "-") return true;
  char* e = nullptr;
  const double v = std::strtod(word.c_str(), &e);
  if (e == word.c_str() || *e != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_stats_limits(std::string_view text, std::vector<StatsLimit>* out, std::string* error) {
  std::vector<StatsLimit> limits;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  for (const auto& [entry, body] : stats_entries(text)) {
    std::istringstream in(body);
    StatsLimit l;
    // An entry of blanks only names nothing and is passed over.
    if (!(in >> l.name)) continue;
    const std::string where = "limit " + std::to_string(entry) + " (" + l.name + ")";
    std::string lo, hi, extra;
    if (!(in >> lo >> hi)) return fail(where + ": a region's name, a low and a high sum expected (- for none)");
    if (in >> extra) return fail(where + ": more than a name and two bounds");
    if (!parse_bound(lo, &l.low) || !parse_bound(hi, &l.high)) return fail(where + ": a bound is a number or -");
    if (l.low && l.high && *l.low > *l.high) return fail(where + ": the low bound is above the high one");
    for (const StatsLimit& o : limits)
      if (same_name(o.name, l.name)) return fail(where + ": the region has limits already");
    // Checked before the push, so the list holds at most max_stats_regions + 1 limits: the
    // regions' and the frame's.
    if (limits.size() == max_stats_regions + 1) return fail("at most one limit per region and the frame");
    limits.push_back(std::move(l));
  }
  // Written only once the whole text parsed, so a refused text leaves *out as it was.
  if (out) *out = std::move(limits);
  return true;
}

// The bounds themselves are within limits: with 10 and 20, sums of 10 and 20 are ok, 9 is below
// and 21 above. A region with no pixels has no sum to judge and is ok.
Alarm alarm_of(const RegionStats& s, const StatsLimit* limit) {
  if (!limit || s.pixels == 0) return Alarm::ok;
  const double sum = static_cast<double>(s.sum);
  if (limit->low && sum < *limit->low) return Alarm::below;
  if (limit->high && sum > *limit->high) return Alarm::above;
  return Alarm::ok;
}

const char* stats_field_name(int field) {
  return field >= 0 && field < stats_field_count ? stats_field_names[field] : "";
}

// Every field starts as NaN. With no pixels the function stops after the fields that still have a
// meaning, such as cover and frame, so the sum, extremes, mean and centroid stay NaN.
std::vector<double> stats_values(const RegionStats& s, Alarm alarm, std::uint32_t frame) {
  std::vector<double> v(stats_field_count, kNaN);
  v[f_cover] = static_cast<int>(s.cover);
  v[f_alarm] = static_cast<int>(alarm);
  v[f_pixels] = static_cast<double>(s.pixels);
  v[f_frame] = frame;
  v[f_saturated] = static_cast<double>(s.saturated);
  if (s.pixels == 0) return v;
  v[f_sum] = static_cast<double>(s.sum);
  v[f_min] = s.min;
  v[f_max] = s.max;
  v[f_mean] = s.mean, v[f_std] = s.stddev;
  v[f_max_x] = s.max_x, v[f_max_y] = s.max_y;
  v[f_centroid_x] = s.centroid_x, v[f_centroid_y] = s.centroid_y;
  v[f_sigma_x] = s.sigma_x, v[f_sigma_y] = s.sigma_y;
  return v;
}

double stats_rate_in_force(double hz) {
  // Written as !(hz > 0) so that NaN is caught too. Zero, negatives, NaN and infinity give the
  // default; 0.05 gives 0.1 and 5000 gives 1000.
  if (!(hz > 0) || !std::isfinite(hz)) return stats_default_rate_hz;
  return std::clamp(hz, 0.1, 1000.0);
}

FrameStatsStage::FrameStatsStage(bcam_base* cam, std::size_t max_bytes, CorrectionImages* correction)
    : cam_(cam),
      correction_(correction),
      queue_(std::make_shared<FrameQueue>("statistics", max_bytes)),
      thread_("varox_stats", idle_poll_ms, queue_,
              {nullptr,
               [this](std::shared_ptr<const Frame> f) {
                 process(*f);
                 // Drops this callback's hold on the frame before publishing, which works from
                 // latest_ and no longer needs the pixels.
                 f.reset();
                 publish();
               },
               // The last frame of a burst is shown too, once its time comes.
               [this] { publish(); }, nullptr}) {}

FrameStatsStage::~FrameStatsStage() { stop(); }

bool FrameStatsStage::on() const { return cam_->stats_on_.value() != 0; }

void FrameStatsStage::set_max_bytes(std::size_t n) { queue_->set_max_bytes(n); }

bool FrameStatsStage::follow_config() { return on() && thread_.start(); }

void FrameStatsStage::stop() { thread_.stop(); }

bool FrameStatsStage::wait_idle(std::int64_t timeout_ms) {
  // The deadline is taken first so that both waits share timeout_ms. An idle queue is not enough:
  // the last frame's values may still be waiting for their publication time.
  const std::int64_t deadline = clock::steady_us() + timeout_ms * 1000;
  if (!queue_->wait_idle(timeout_ms)) return false;
  while (published_seq_.load() != computed_.load()) {
    if (clock::steady_us() >= deadline) return false;
    clock::sleep_ms(1);
  }
  return true;
}

void FrameStatsStage::follow_settings() {
  // The texts again only after one was stored (the counts before the texts).
  const std::uint64_t stores = cam_->stats_regions_.publish_count() + cam_->stats_limits_.publish_count();
  if (stores == settings_stores_) return;
  settings_stores_ = stores;
  const std::string regions = cam_->stats_regions_.value();
  if (regions != regions_text_) {
    regions_text_ = regions;
    if (!parse_stats_regions(regions, &regions_, nullptr)) regions_.clear();  // checked when written
    // A new list each time, not a change in place: updates already in the history share the old
    // one and must keep their names.
    auto names = std::make_shared<std::vector<std::string>>(1, "frame");
    for (const StatsRegion& r : regions_) names->push_back(r.name);
    names_ = std::move(names);
  }
  const std::string limits = cam_->stats_limits_.value();
  if (limits != limits_text_) {
    limits_text_ = limits;
    if (!parse_stats_limits(limits, &limits_, nullptr)) limits_.clear();
  }
}

void FrameStatsStage::process(const Frame& f) {
  follow_settings();
  const FrameGeometry g = geometry_of(f.meta, f.width, f.height);
  auto limit_of = [&](std::string_view name) -> const StatsLimit* {
    for (const StatsLimit& l : limits_)
      if (same_name(l.name, name)) return &l;
    return nullptr;
  };
  // Slots past the configured regions stay empty lists, so the next publication also clears the
  // properties of regions removed since.
  latest_.assign(1 + max_stats_regions, {});
  const std::uint16_t* pixels = f.pixels.data();
  if (correction_ && correction_->in_force().stats) {
    if (const auto setup = correction_->setup_for(g); setup->applies) {
      // The frame is const and shared, so the correction writes to a buffer of the thread's own.
      corrected_.resize(f.pixels.size());
      setup->correct(f.pixels.data(), f.pixels.size(), corrected_.data());
      pixels = corrected_.data();
    }
  }
  computer_.compute(pixels, g, regions_, &stats_);
  latest_[0] = stats_values(stats_[0], alarm_of(stats_[0], limit_of("frame")), f.meta.frame);
  for (std::size_t k = 0; k < regions_.size(); ++k)
    latest_[k + 1] = stats_values(stats_[k + 1], alarm_of(stats_[k + 1], limit_of(regions_[k].name)), f.meta.frame);
  latest_seq_ = computed_.fetch_add(1) + 1;
}

void FrameStatsStage::publish() {
  if (latest_seq_ == published_seq_.load()) return;
  const std::int64_t now = clock::steady_us();
  const double interval_us = 1e6 / stats_rate_in_force(cam_->stats_rate_.value());
  // Returning here leaves published_seq_ behind, so a later call tries again. At 10 Hz the
  // interval is 100000 us. A last time of 0 means nothing was published yet, and the first values
  // go out at once.
  if (last_publish_us_ != 0 && now - last_publish_us_ < interval_us) return;
  for (std::size_t k = 0; k < latest_.size(); ++k) cam_->stats_values_[k].set_values(latest_[k]);
  keep_in_history();
  // The interval counts from after the values took their time stamps, so two
  // publications' stamps are never closer than the rate allows, however long
  // the thread waited between the decision and the stamps.
  last_publish_us_ = clock::steady_us();
  alarms_.resize(latest_.size(), Alarm::ok);
  int in_alarm = 0;
  for (std::size_t k = 0; k < latest_.size(); ++k) {
    const Alarm a = latest_[k].empty() ? Alarm::ok : static_cast<Alarm>(static_cast<int>(latest_[k][f_alarm]));
    if (a != Alarm::ok) ++in_alarm;
    // Messages are written on a change of state only, so a sum that stays above its limit is
    // reported once.
    if (a == alarms_[k]) continue;
    const std::string name = k == 0                    ? "frame"
                             : k - 1 < regions_.size() ? regions_[k - 1].name
                                                       : "region " + std::to_string(k);
    if (a == Alarm::ok)
      printftostderr(cam_->name(), "statistics: the sum of %s is within its limits again (%.17g)", name.c_str(),
                     latest_[k][f_sum]);
    else
      printftostderr(cam_->name(), "statistics: the sum of %s is %s its limit (%.17g)", name.c_str(),
                     kAlarmNames[static_cast<int>(a)], latest_[k][f_sum]);
    alarms_[k] = a;
  }
  if (cam_->stats_alarm_.value() != in_alarm) cam_->stats_alarm_.set_value(in_alarm);
  cam_->stats_frames_.set_value(static_cast<int>(computed_.load()));
  cam_->stats_skipped_.set_value(static_cast<int>(skipped()));
  // Set last, so that wait_idle() sees the counters agree only after the properties and the
  // history were written.
  published_seq_ = latest_seq_;
}

// Flattens the slots in the order of names_: field i of slot k lands at k * stats_field_count + i.
// Missing values are padded with NaN to keep that rule. The microsecond clock is divided by 1000
// because the ring takes milliseconds.
void FrameStatsStage::keep_in_history() {
  std::vector<double> values;
  values.reserve(names_->size() * stats_field_count);
  for (std::size_t k = 0; k < names_->size() && k < latest_.size(); ++k) {
    const std::vector<double>& v = latest_[k];
    for (int i = 0; i < stats_field_count; ++i) values.push_back(i < static_cast<int>(v.size()) ? v[i] : kNaN);
  }
  history_.add(clock::now_us() / 1000, names_, std::move(values));
}

}  // namespace varox::detail
