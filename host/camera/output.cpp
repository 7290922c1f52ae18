// Output thread of a camera location: takes each handed-over image, removes
// the background when asked, and publishes it as the newest image.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "buffer_bank.h"
#include "services.h"
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace {

void subtract_background(std::vector<std::uint16_t>& px, const std::uint16_t* bkg) {
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = px[i] > bkg[i] ? static_cast<std::uint16_t>(px[i] - bkg[i]) : 0;
}

}  // namespace

namespace varox::detail {

// The loop of the output thread (a friend in spirit: it works on the public
// hand-off members and the location's services).
void run_output_thread(bcam_base* cam, bcam_base::Services* s);

}  // namespace varox::detail

namespace {

using varox::LatestImage;
using varox::detail::BufferBank;
using Services = bcam_base::Services;

// The hand-off taken by the output thread.
struct Taken {
  int w = 0, h = 0;
  bool spectrum = false, fits = false;
  std::size_t capacity = 0;
  Services::FrameInfo info;
  std::int64_t t0 = 0;
  // The frame the file service left for this image's pixels, and whether it
  // is of this very image (same frame number and size); where they are.
  Services::Unfilled unfilled;
  bool unfilled_matches = false;
  const std::uint16_t* pixels = nullptr;
  // The output buffer itself when it was swapped for a spare: lent to the
  // frame or the image, which then hold the pixels without a copy.
  std::shared_ptr<const std::uint16_t> lent;
  std::size_t lent_bytes = 0;
  // The frame left for it went to its consumers or was lost: settled with
  // the next hand-off's lock (see take_handoff()).
  bool owes_settle = false;
  std::size_t count() const { return static_cast<std::size_t>(w) * static_cast<std::size_t>(h); }
};

// Under output_mutex: the output buffer goes to the image's holders and the
// spare takes its place, when there is a holder (the frame left for the image
// or a live-view image), the spare is of the buffers' size and the image
// fills at least half of it (a small region is copied instead). The camera
// class then writes the next image into the spare.
bool swap_output_buffer(bcam_base* cam, Services* s, BufferBank::Spare* spare, bool holder, Taken* t) {
  if (!holder || !*spare || spare->bytes() != cam->buffer_bytes ||
      !varox::detail::worth_lending(t->count() * sizeof(std::uint16_t), cam->buffer_bytes))
    return false;
  t->lent = s->output_spares.lend(cam->output_buf, cam->buffer_bytes);
  t->lent_bytes = cam->buffer_bytes;
  cam->output_buf = spare->release();
  t->pixels = t->lent.get();
  return true;
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Takes the lock the camera class lets go of right after its notification:
// tried a while before it is waited for, since a waiter costs the camera
// class a system call to wake it.
void lock_soon(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 64; ++i) {
    if (lk.try_lock()) return;
    spin_pause();
  }
  lk.lock();
}

// Waits, holding `lk` on return, until an image is handed over or the thread
// is to stop. A sleeping thread takes long to wake, and the camera class
// hands an image over only while this thread waits, so it first looks for a
// hand-off without sleeping, `*checks` times a few pauses apart, by the
// notifications of the hand-off's condition (the lock is not taken for it:
// the camera class would then wait for it). While images come that fast the
// looking goes on; when one had to be slept for, it is halved.
void wait_for_handoff(bcam_base* cam, Services* s, std::unique_lock<std::mutex>& lk, int* checks) {
  constexpr int most_checks = 256, least_checks = 2, pauses_apart = 4;
  auto handed = [&] { return cam->output_ready || s->output_stop; };
  if (handed()) return;
  std::uint64_t seen = cam->output_cond.notifications();
  lk.unlock();
  for (int k = 0; k < *checks; ++k) {
    for (int j = 0; j < pauses_apart; ++j) spin_pause();
    if (cam->output_cond.notifications() == seen) continue;
    lock_soon(lk);
    if (handed()) {
      *checks = std::min(most_checks, std::max(*checks, 2 * k + least_checks));
      return;
    }
    seen = cam->output_cond.notifications();
    lk.unlock();
  }
  *checks = std::max(least_checks, *checks / 2);
  lk.lock();
  cam->output_cond.wait(lk, handed);
}

// Settles the frame the last hand-off left (`*owed`), under `lk` when no
// frame waits behind it, so that a frame costs this thread one lock section.
void settle_owed(bcam_base* cam, Services* s, std::unique_lock<std::mutex>& lk, bool* owed) {
  if (!*owed) return;
  *owed = false;
  if (varox::detail::settle_handoff_locked(*cam, *s)) return;
  lk.unlock();
  varox::detail::settle_handoff(*cam, *s);
  lk.lock();
}

// Waits for the next hand-off and takes the frame left for its pixels; lends
// them the output buffer (see swap_output_buffer()), else copies them into
// *img (when there is one, if need be taken from the pool now) unless that
// frame takes them. False when the thread is to stop.
bool take_handoff(bcam_base* cam, Services* s, std::shared_ptr<LatestImage>* img, BufferBank::Spare* spare,
                  int* spin_checks, bool* owed, Taken* t) {
  BufferBank::Spare stale;  // one of a size no longer in use, let go after the lock
  std::unique_lock<std::mutex> lk(cam->output_mutex);
  settle_owed(cam, s, lk, owed);
  if (s->output_stop) {  // an image handed meanwhile is not taken: a revived thread waits for the next
    cam->output_waiting = cam->output_ready = false;
    t->unfilled = std::exchange(s->unfilled, {});
    return false;
  }
  cam->output_waiting = true;
  wait_for_handoff(cam, s, lk, spin_checks);
  t->unfilled = std::exchange(s->unfilled, {});
  if (!cam->output_ready) {
    cam->output_waiting = false;
    return false;
  }
  t->t0 = varox::clock::steady_us();
  cam->output_ready = false;
  t->w = cam->output_width;
  t->h = cam->output_height;
  t->spectrum = cam->output_is_spectrum;
  t->info = s->handed_valid ? s->handed : s->pending;
  s->handed_valid = false;
  if (*spare && spare->bytes() != cam->buffer_bytes) stale = std::move(*spare);
  t->capacity = cam->output_buf ? cam->buffer_bytes / sizeof(std::uint16_t) : 0;
  if (t->w > 0 && t->h > 0 && static_cast<std::size_t>(t->w) <= t->capacity / static_cast<std::size_t>(t->h)) {
    t->fits = true;
    t->pixels = cam->output_buf;
    const varox::Frame* f = t->unfilled.frame.get();
    t->unfilled_matches = f && f->meta.frame == t->info.frame && f->width == t->w && f->height == t->h;
    if (!*img) *img = s->image_pool.acquire();  // readers may have let go meanwhile
    if (swap_output_buffer(cam, s, spare, t->unfilled_matches || *img, t)) {
      // The output buffer is free for the next image at once: the camera
      // class may hand it over while this one goes to its holders.
      cam->output_waiting = true;
      return true;
    }
    // Copied under the lock: the buffers are only replaced under it.
    if (*img && !t->unfilled_matches) (*img)->pixels.assign(cam->output_buf, cam->output_buf + t->count());
  }
  return true;
}

// The frame left for the handed image gets its pixels and goes to its
// consumers; one left for another image is lost to them. The output buffer
// is read after the lock is let go: the camera class writes it only while
// this thread waits, and a replaced buffer is kept until the location goes.
std::shared_ptr<const varox::Frame> fill_left_frame(bcam_base* cam, Services* s, Taken& t) {
  if (!t.unfilled.frame) return nullptr;
  std::shared_ptr<const varox::Frame> shared;
  try {
    if (t.unfilled_matches) {
      if (t.lent)
        t.unfilled.frame->pixels.lend(t.lent, t.pixels, t.count(), t.lent_bytes / sizeof(std::uint16_t));
      else
        t.unfilled.frame->pixels.assign(t.pixels, t.pixels + t.count());
      shared = std::move(t.unfilled.frame);
      varox::detail::hand_to_consumers(*cam, *s, shared, t.unfilled.route);
    } else {
      varox::detail::lose_frame(*cam, *s, t.unfilled.route, t.unfilled.frame->meta.run);
    }
  } catch (...) {
    varox::detail::settle_handoff(*cam, *s);
    throw;
  }
  t.owes_settle = true;
  return shared;
}

// Background subtraction when asked; true when it was done. A background that
// does not fit is reported once until one fits again.
bool remove_background(bcam_base* cam, Services* s, LatestImage& img, const Taken& t, bool* misfit_reported) {
  if (!cam->bkg_subst_enabled) return false;
  std::shared_ptr<const varox::CalibImage> bkg;
  {
    std::lock_guard<std::mutex> lk(s->calib_mx);
    bkg = s->calib;
  }
  if (bkg && bkg->width == t.w && bkg->height == t.h && bkg->bytes_per_pixel == 2 &&
      bkg->bytes.size() >= img.pixels.size() * 2) {
    subtract_background(img.pixels.own(), bkg->pixels16());  // never in a shared frame
    *misfit_reported = false;
    return true;
  }
  if (!*misfit_reported) {
    *misfit_reported = true;
    if (bkg)
      varox::printftostderr(cam->name(), "output: background %d x %d does not fit the image %d x %d, not subtracted",
                            bkg->width, bkg->height, t.w, t.h);
    else
      varox::printftostderr(cam->name(), "output: no background image, not subtracted");
  }
  return false;
}

mirb_image_ext_frame_head frame_header(bcam_base* cam, Services* s, const Taken& t) {
  mirb_image_ext_frame_head hd{};
  hd.width = t.w;
  hd.height = t.h;
  hd.aoi_width = t.w;
  hd.aoi_height = t.h;
  hd.x_start = cam->x_start_.value();
  hd.y_start = t.spectrum ? 1 : cam->y_start_.value();
  hd.bpp = static_cast<std::int32_t>(sizeof(std::uint16_t));
  hd.ebitpp = cam->bit_depth.load();
  hd.hbin = cam->hbin_.value();
  hd.vbin = cam->vbin_.value();
  hd.frame = t.info.frame;
  hd.event = static_cast<std::uint32_t>(t.info.event);
  hd.length = static_cast<std::int32_t>(static_cast<std::size_t>(t.w) * t.h * sizeof(std::uint16_t));
  std::lock_guard<std::mutex> lk(s->hooks_mx);
  if (s->hooks_enabled) cam->camera_set_image_header(&hd);
  return hd;
}

// Frames read out between two images the output thread took were never
// shown: counted in LIVE.SKIPPED (the frame counter restarts with each run).
void count_live_gap(bcam_base* cam, Services* s, std::uint32_t frame) {
  const std::uint32_t last = s->live_last_frame;
  s->live_last_frame = frame;
  if (last == 0 || frame <= last + 1) return;
  cam->live_skipped_.set_value(static_cast<int>(s->live_skipped.fetch_add(frame - last - 1) + (frame - last - 1)));
}

// The live view's image of the handed image: the frame's pixels, the buffer
// lent to it or the copy it has, and its description. True when the
// correction stage is to correct it (and subtract the dark there instead).
bool fill_image(bcam_base* cam, Services* s, const std::shared_ptr<const varox::Frame>& frame, const Taken& t,
                LatestImage* img, bool* misfit_reported) {
  if (frame)
    img->pixels.share(frame, frame->pixels.data(), frame->pixels.size());
  else if (t.lent)
    img->pixels.share(t.lent, t.pixels, t.count());
  const bool corrected = s->correction.images().in_force().live;
  img->background_subtracted = !corrected && remove_background(cam, s, *img, t, misfit_reported);
  img->header = frame_header(cam, s, t);
  img->width = t.w;
  img->height = t.h;
  img->is_spectrum = t.spectrum;
  img->frame = t.info.frame;
  img->event = t.info.event;
  img->time_us = t.info.time_us;
  return corrected;
}

void publish(Services* s, std::shared_ptr<LatestImage> img) {
  {
    std::lock_guard<std::mutex> lk(s->img_mx);
    img->publish_us = varox::clock::now_us();
    img->seq = s->seq.load() + 1;
    s->seq = img->seq;
    s->latest = std::move(img);  // from here on nobody changes it
  }
  s->img_cv.notify_all();
}

}  // namespace

void varox::detail::run_output_thread(bcam_base* cam, bcam_base::Services* s) {
  block_server_signals();
  pthread_setname_np(pthread_self(), "varox_output");
  bool misfit_reported = false;  // said once until a background fits again
  BufferBank::Spare spare;       // what the output buffer is swapped for, kept until used
  int spin_checks = 64;          // see wait_for_handoff()
  bool last_lent = false;        // the last image taken was lent the output buffer
  bool owed = false;             // the frame left for the last image is to be settled
  try {
    for (;;) {
      // Taken from the pools before waiting: the hand-off is never held up by
      // an allocation. Null when readers hold every image of the pool, or the
      // budget holds no spare buffer.
      std::shared_ptr<LatestImage> img = s->image_pool.acquire();
      const std::size_t budget = varox::Server::instance().frame_memory();
      s->output_spares.set_max_bytes(budget + budget / 8);
      if (!spare) spare = s->output_spares.take();
      Taken t;
      // Only the frames it lends the output buffer are looked for without
      // sleeping: for a small image the readout gives the lock up too often
      // to be tried for without getting in its way.
      int checks = last_lent ? spin_checks : 0;
      const bool handed = take_handoff(cam, s, &img, &spare, &checks, &owed, &t);
      if (last_lent) spin_checks = checks;
      last_lent = t.lent != nullptr;
      std::shared_ptr<const varox::Frame> frame = fill_left_frame(cam, s, t);
      owed = t.owes_settle;
      if (!handed) break;
      if (!t.fits) {
        printftostderr(cam->name(), "output: handed image %d x %d does not fit the output buffer (%zu pixels), dropped",
                       t.w, t.h, t.capacity);
        continue;
      }
      count_live_gap(cam, s, t.info.frame);
      if (!img) {
        cam->live_skipped_.set_value(static_cast<int>(s->live_skipped.fetch_add(1) + 1));
        continue;
      }
      const bool corrected = fill_image(cam, s, frame, t, img.get(), &misfit_reported);
      // Sample taken before the image becomes visible, so a reader of the
      // image finds its sending time recorded.
      bcam_base::fill_timing_spectrum(&cam->image_send_time_,
                                      static_cast<double>(clock::steady_us() - t.t0) / 1000.0);
      if (!corrected || !s->correction.submit_live(&img, std::move(frame))) publish(s, std::move(img));
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lk(cam->output_mutex);
      cam->output_waiting = false;
    }
    printftostderr(cam->name(), "output thread ended: %s", e.what());
  }
  if (owed) settle_handoff(*cam, *s);
  s->output_alive = false;
}

void varox::detail::publish_latest(bcam_base::Services* s, std::shared_ptr<LatestImage> img) {
  publish(s, std::move(img));
}

bool bcam_base::camera_start_varox_output_thread() {
  Services& s = *services_;
  std::lock_guard<std::mutex> lk(s.thread_mx);
  if (s.closing) return true;
  if (s.output_alive) return false;
  if (s.output_thread.joinable()) s.output_thread.join();  // ended: revive
  {
    std::lock_guard<std::mutex> ol(output_mutex);
    s.output_stop = false;
  }
  s.output_alive = true;
  try {
    s.output_thread = std::thread(varox::detail::run_output_thread, this, services_);
  } catch (const std::exception& e) {
    s.output_alive = false;
    varox::printftostderr(name(), "camera_start_varox_output_thread(): cannot start the output thread: %s", e.what());
    return true;
  }
  return false;
}

void bcam_base::camera_stop_varox_output_thread() {
  Services& s = *services_;
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(s.thread_mx);
    {
      std::lock_guard<std::mutex> ol(output_mutex);
      s.output_stop = true;
    }
    output_cond.notify_all();
    t = std::move(s.output_thread);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();
}

bool bcam_base::output_thread_running() const { return services_->output_alive.load(); }

bool bcam_base::camera_start_tcp_thread() {
  // Images reach the network through the server's HTTP interface, which reads
  // the newest published image; there is no separate image sender to run.
  return false;
}

std::shared_ptr<const varox::LatestImage> bcam_base::newest_image() const {
  std::lock_guard<std::mutex> lk(services_->img_mx);
  return services_->latest;
}

varox::LatestImage bcam_base::latest_image() const {
  std::shared_ptr<const varox::LatestImage> img = newest_image();
  return img ? *img : varox::LatestImage{};
}

std::uint64_t bcam_base::latest_image_seq() const { return services_->seq.load(); }

std::size_t bcam_base::output_spare_bytes() const { return services_->output_spares.held_bytes(); }

std::uint64_t bcam_base::live_view_skipped() const { return services_->live_skipped.load(); }

bool bcam_base::wait_for_newest_after(std::uint64_t seq, std::int64_t timeout_ms,
                                      std::shared_ptr<const varox::LatestImage>* out) const {
  Services& s = *services_;
  const std::int64_t deadline = varox::clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  std::unique_lock<std::mutex> lk(s.img_mx);
  auto newer = [&] { return s.latest && s.latest->seq > seq; };
  while (!newer() && !s.closing) {
    std::int64_t rest = deadline - varox::clock::steady_us();
    if (rest <= 0) break;
    s.img_cv.wait_for(lk, varox::clock::to_real(rest));
  }
  if (!newer()) return false;
  if (out) *out = s.latest;
  return true;
}

bool bcam_base::wait_for_image_after(std::uint64_t seq, std::int64_t timeout_ms, varox::LatestImage* out) const {
  std::shared_ptr<const varox::LatestImage> img;
  if (!wait_for_newest_after(seq, timeout_ms, &img)) return false;
  if (out) *out = *img;
  return true;
}
