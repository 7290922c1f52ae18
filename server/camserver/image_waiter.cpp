/*
 * Lets many clients wait for a camera image on one thread per location. wait() queues a client and
 * starts the location's thread if needed; run() asks the service for a newer frame in short slices
 * and hands the result to answer_ready(). The queues, the threads and stopping_ are guarded by
 * mx_, which is released around service calls and answers.
 */
#include "image_waiter.h"

#include <algorithm>
#include <cmath>

#include "varox/clock.h"

namespace camserver {

namespace {

// One wait of the location's thread: new clients join within it, and stop()
// is noticed within it.
constexpr double kSliceRealMs = 50;

}  // namespace

ImageWaiter::ImageWaiter(const Service& service, std::int64_t wait_ms) : service_(service), wait_ms_(wait_ms) {}

ImageWaiter::~ImageWaiter() { stop(); }

void ImageWaiter::wait(const std::string& location, std::uint64_t after, Answer answer) {
  std::unique_lock<std::mutex> lk(mx_);
  if (stopping_) {
    lk.unlock();
    answer(FrameAnswer{}, after);
    return;
  }
  Location& loc = locations_[location];
  loc.waiting.push_back(Waiting{after, varox::clock::steady_us() + wait_ms_ * 1000, std::move(answer)});
  if (!loc.thread.joinable()) loc.thread = std::thread([this, location] { run(location); });
  // All locations share cv_, so notify_one could wake the wrong thread.
  cv_.notify_all();
}

// Answers those for whom `f` is news or a refusal, and those whose wait is
// over. "Not published yet" is no refusal: the wait goes on as for seq 0.
void ImageWaiter::answer_ready(std::vector<Waiting>& waiting, const FrameAnswer& f) {
  const std::int64_t now = varox::clock::steady_us();
  const std::uint64_t latest = f.frame ? f.frame->seq : 0;
  const bool refused = !f.ok() && f.status != Status::unavailable;
  // Any different number is news, also a lower one, so a client holding 900 is answered when the
  // count is back at 3.
  auto news = [&](const Waiting& w) { return refused || (f.frame && latest != w.after); };
  std::vector<Waiting> done;
  auto over = [&](const Waiting& w) { return news(w) || now >= w.deadline_us; };
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (over(*it)) {
      done.push_back(std::move(*it));
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }
  // Answers run unlocked, so they may call wait() again. They must not call stop(), which would
  // join the thread they run on.
  mx_.unlock();
  for (Waiting& w : done) w.answer(news(w) ? f : FrameAnswer{}, latest);
  mx_.lock();
}

void ImageWaiter::run(const std::string& location) {
  std::unique_lock<std::mutex> lk(mx_);
  for (;;) {
    Location& loc = locations_[location];
    cv_.wait(lk, [&] { return stopping_ || !loc.waiting.empty(); });
    if (stopping_) return;
    // The service waits on the oldest client's number; the others are compared with the result in
    // answer_ready().
    const std::uint64_t after = loc.waiting.front().after;
    lk.unlock();
    const double scale = varox::clock::scale();
    // At clock scale 10 a slice is 500 ms of clock time, still 50 ms real; below scale 1 it stays
    // at 50 ms of clock time.
    const auto slice_ms = static_cast<std::int64_t>(std::ceil(kSliceRealMs * std::max(scale, 1.0)));
    FrameAnswer f = service_.frame(location, after, slice_ms);
    lk.lock();
    answer_ready(locations_[location].waiting, f);
  }
}

void ImageWaiter::stop() {
  std::vector<Waiting> left;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mx_);
    stopping_ = true;
    for (auto& [name, loc] : locations_) {
      for (Waiting& w : loc.waiting) left.push_back(std::move(w));
      loc.waiting.clear();
      if (loc.thread.joinable()) threads.push_back(std::move(loc.thread));
    }
    cv_.notify_all();
  }
  // Joined after mx_ is released, because run() must take it to see stopping_ and return.
  for (auto& t : threads) t.join();
  for (Waiting& w : left) w.answer(FrameAnswer{}, w.after);
}

}  // namespace camserver
