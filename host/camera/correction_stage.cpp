/*
 * Frames enter from other threads through queue() or submit_live(), and a single stage thread,
 * run(), takes them out, corrects them and hands them on. Queued frames come out in order and are
 * bounded by bytes; for live images there is one slot, where a newer one replaces the older. mx_
 * guards the queue, the slot and the byte count, and is released while a frame is in work. The
 * last_ members belong to the stage thread, so stop() touches them only after the join.
 */
#include "correction_stage.h"

#include <pthread.h>

#include <algorithm>

#include "frame_pipeline.h"
#include "services.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

namespace {

constexpr std::int64_t idle_poll_ms = 50;

// Waits on `cv` (process clock) until `ready` holds or the time is up.
template <class Pred>
bool wait_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::int64_t timeout_ms, Pred ready) {
  // A timeout of zero or less tests the condition once and does not wait.
  const std::int64_t deadline = clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  while (!ready()) {
    const std::int64_t rest = deadline - clock::steady_us();
    if (rest <= 0) return ready();
    // The loop tests the condition again after each wake-up, since a condition variable can wake
    // without cause; the rest is converted because the variable waits in real time.
    cv.wait_for(lk, clock::to_real(rest));
  }
  return true;
}

// The geometry of a live image: that of its frame when it has one, else its header's.
FrameGeometry live_geometry(const LatestImage& img, const Frame* frame) {
  if (frame) return geometry_of(frame->meta, frame->width, frame->height);
  FrameGeometry g;
  g.width = img.width, g.height = img.height;
  g.x_start = std::max(1, img.header.x_start), g.y_start = std::max(1, img.header.y_start);
  g.hbin = std::max(1, img.header.hbin), g.vbin = std::max(1, img.header.vbin);
  g.one_line = img.is_spectrum || img.height == 1;
  return g;
}

}  // namespace

CorrectionStage::CorrectionStage(bcam_base* cam, bcam_base::Services* s, std::size_t max_bytes)
    : cam_(cam), s_(s), images_(cam), max_bytes_(max_bytes) {}

CorrectionStage::~CorrectionStage() { stop(); }

bool CorrectionStage::delivers(const FrameRoute& r, const CorrectionUse& use) const {
  // While pending_ is above 0 even a frame wanted raw takes this way, or it would overtake the
  // earlier ones.
  return (use.files && r.to_file) || (use.stream && r.to_stream) || pending_.load() > 0;
}

// Needs mx_ held. The thread starts with the first work accepted; once closed_ is set none starts,
// so stop() has no later thread to join.
bool CorrectionStage::start_locked() {
  if (closed_) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  return true;
}

// Call it without mx_: skipped() locks that mutex, which is not recursive.
void CorrectionStage::count_skipped() { cam_->corr_skipped_.set_value(static_cast<int>(skipped())); }

bool CorrectionStage::submit(std::shared_ptr<const Frame> raw, const FrameRoute& r, const CorrectionUse& use) {
  return queue(Item{std::move(raw), r, use.files && r.to_file, use.stream && r.to_stream, true, 0});
}

void CorrectionStage::submit_take(std::shared_ptr<const Frame> raw) {
  queue(Item{std::move(raw), {}, false, false, false, 0});
}

bool CorrectionStage::queue(Item it) {
  it.cost = frame_cost(*it.raw);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lk(mx_);
    // A frame larger than the whole limit still passes when nothing is held. With a limit of 100
    // MB and 60 MB held, one of 50 MB is skipped, but one of 120 MB is accepted at bytes_ == 0.
    // The frame in work counts until it is finished.
    if ((bytes_ == 0 || bytes_ + it.cost <= max_bytes_) && start_locked()) {
      bytes_ += it.cost;
      if (it.deliver) ++pending_;
      q_.push_back(std::move(it));
      queued = true;
    } else {
      ++skipped_;
    }
  }
  if (!queued) {
    count_skipped();
    return false;
  }
  cv_.notify_one();
  return true;
}

bool CorrectionStage::submit_live(std::shared_ptr<LatestImage>* img, std::shared_ptr<const Frame> frame) {
  if (!images_.in_force().live) return false;
  bool replaced = false;
  {
    std::lock_guard<std::mutex> lk(mx_);
    if (!start_locked()) return false;
    replaced = live_.image != nullptr;
    // The image is moved out of *img only here, so after a false the caller still has it to
    // publish.
    live_ = Live{std::move(*img), std::move(frame)};
  }
  if (replaced) cam_->live_skipped_.set_value(static_cast<int>(s_->live_skipped.fetch_add(1) + 1));
  cv_.notify_one();
  return true;
}

bool CorrectionStage::holds_run(std::uint64_t run) const {
  std::lock_guard<std::mutex> lk(mx_);
  if (in_work_ && work_run_ == run) return true;  // (0 for a take's frame)
  return std::any_of(q_.begin(), q_.end(), [run](const Item& it) { return it.deliver && it.raw->meta.run == run; });
}

bool CorrectionStage::wait_idle(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mx_);
  return wait_clock(idle_cv_, lk, timeout_ms, [&] { return q_.empty() && !live_.image && !in_work_; });
}

void CorrectionStage::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mx_);
    closed_ = true;
    // Ends a test's hold, which would otherwise block the join.
    stopping_ = true;
    live_ = Live{};
    t = std::move(thread_);
  }
  cv_.notify_all();
  // Joined without mx_, which run() needs to empty the queue.
  if (t.joinable()) t.join();
  last_raw_.reset(), last_corrected_.reset(), last_setup_.reset();
}

void CorrectionStage::set_max_bytes(std::size_t n) {
  std::lock_guard<std::mutex> lk(mx_);
  max_bytes_ = n;
}

std::uint64_t CorrectionStage::skipped() const {
  std::lock_guard<std::mutex> lk(mx_);
  return skipped_;
}

void CorrectionStage::process(const Item& it) {
  const Frame& raw = *it.raw;
  const FrameGeometry g = geometry_of(raw.meta, raw.width, raw.height);
  // Takes add up the raw pixels, before any correction.
  images_.feed_takes(raw, g);
  std::shared_ptr<const Frame> files = it.raw, stream = it.raw;
  if (it.files || it.stream) {
    std::shared_ptr<const CorrectionSetup> setup = images_.setup_for(g);
    if (setup->applies) {
      std::shared_ptr<const Frame> c = corrected_frame(raw, *setup, s_->pipeline);
      if (it.files) files = c;
      if (it.stream) stream = c;
      // Kept for the live image of the same frame only while the live view takes corrected images.
      if (images_.in_force().live) last_raw_ = it.raw, last_corrected_ = std::move(c), last_setup_ = setup;
    }
  }
  if (it.deliver) deliver_to_consumers(*cam_, *s_, files, stream, it.route);
}

void CorrectionStage::process_live(Live live) {
  LatestImage& img = *live.image;
  const std::size_t n = img.pixels.size();
  std::shared_ptr<const CorrectionSetup> setup = images_.setup_for(live_geometry(img, live.frame.get()));
  img.corrected = setup->applies;
  img.correction = setup->applies ? setup->what : "";
  if (setup->applies) {
    const std::shared_ptr<const Frame> raw = last_raw_.lock();
    // The copy is shared only if the live image still shows this very frame's pixels and the setup
    // is the same object; after a change of settings or images it is corrected anew.
    if (raw && raw == live.frame && setup == last_setup_ && img.pixels.data() == raw->pixels.data() &&
        last_corrected_->pixels.size() == n) {
      img.pixels.share(last_corrected_, last_corrected_->pixels.data(), n);  // the copy made for the files or stream
    } else {
      std::vector<std::uint16_t> out(n);
      setup->correct(img.pixels.data(), n, out.data());
      img.pixels = ImagePixels(std::move(out));
    }
  }
  live.frame.reset();
  publish_latest(s_, std::move(live.image));
}

void CorrectionStage::run() {
  block_server_signals();
  pthread_setname_np(pthread_self(), "varox_corr");
  for (;;) {
    Item it;
    Live live;
    {
      std::unique_lock<std::mutex> lk(mx_);
      wait_clock(cv_, lk, idle_poll_ms, [&] { return !q_.empty() || live_.image || closed_; });
      // Queued frames go before the live image, and closed_ is looked at last, so that stop()
      // still delivers the queue.
      if (!q_.empty()) {
        it = std::move(q_.front());
        q_.pop_front();
        work_run_ = it.deliver ? it.raw->meta.run : 0;
      } else if (live_.image) {
        live = std::move(live_);
        live_ = Live{};
      } else if (closed_) {
        break;
      } else {
        continue;
      }
      // Set under the same lock as the removal, so that wait_idle() never sees the frame in
      // neither place.
      in_work_ = true;
    }
    while (hold.load() && !stopping_.load()) clock::sleep_ms(1);
    try {
      if (it.raw)
        process(it);
      else
        process_live(std::move(live));
    } catch (const std::exception& e) {
      // A frame that throws is lost, but the accounting below still runs for it.
      printftostderr(cam_->name(), "correction: a frame not corrected: %s", e.what());
    }
    it.raw.reset();
    {
      std::lock_guard<std::mutex> lk(mx_);
      bytes_ -= std::min(bytes_, it.cost);
      in_work_ = false;
      // Lowered only after the delivery, so that delivers() keeps sending later frames through
      // here until then.
      if (it.deliver) --pending_;
    }
    idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

}  // namespace varox::detail

void bcam_base::set_correction_hold(bool hold) { services_->correction.hold = hold; }
