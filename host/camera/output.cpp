// Output thread of a camera location: takes each handed-over image, removes
// the background when asked, and publishes it as the newest image.
#include <pthread.h>

#include <cstring>
#include <exception>

#include "services.h"
#include "varox/bcam_base.h"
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

void varox::detail::run_output_thread(bcam_base* cam, bcam_base::Services* s) {
  block_server_signals();
  pthread_setname_np(pthread_self(), "varox_output");
  std::vector<std::uint16_t> px;
  bool misfit_reported = false;  // said once until a background fits again
  try {
    for (;;) {
      int w = 0, h = 0;
      bool spectrum = false, fits = false;
      std::size_t capacity = 0;
      bcam_base::Services::FrameInfo info;
      std::int64_t t0 = 0;
      {
        std::unique_lock<std::mutex> lk(cam->output_mutex);
        if (s->output_stop) break;
        cam->output_waiting = true;
        cam->output_cond.wait(lk, [&] { return cam->output_ready || s->output_stop; });
        if (!cam->output_ready) {
          cam->output_waiting = false;
          break;
        }
        t0 = clock::steady_us();
        cam->output_ready = false;
        w = cam->output_width;
        h = cam->output_height;
        spectrum = cam->output_is_spectrum;
        info = s->handed_valid ? s->handed : s->pending;
        s->handed_valid = false;
        capacity = cam->output_buf ? cam->buffer_bytes / sizeof(std::uint16_t) : 0;
        if (w > 0 && h > 0 && static_cast<std::size_t>(w) <= capacity / static_cast<std::size_t>(h)) {
          fits = true;
          // Copied under the lock: the buffers are only replaced under it.
          px.assign(cam->output_buf, cam->output_buf + static_cast<std::size_t>(w) * h);
        }
      }
      if (!fits) {
        printftostderr(cam->name(), "output: handed image %d x %d does not fit the output buffer (%zu pixels), dropped",
                       w, h, capacity);
        continue;
      }

      bool subtracted = false;
      if (cam->bkg_subst_enabled) {
        std::shared_ptr<const CalibImage> bkg;
        {
          std::lock_guard<std::mutex> lk(s->calib_mx);
          bkg = s->calib;
        }
        if (bkg && bkg->width == w && bkg->height == h && bkg->bytes_per_pixel == 2 &&
            bkg->bytes.size() >= px.size() * 2) {
          subtract_background(px, bkg->pixels16());
          subtracted = true;
          misfit_reported = false;
        } else if (!misfit_reported) {
          misfit_reported = true;
          if (bkg)
            printftostderr(cam->name(), "output: background %d x %d does not fit the image %d x %d, not subtracted",
                           bkg->width, bkg->height, w, h);
          else
            printftostderr(cam->name(), "output: no background image, not subtracted");
        }
      }

      mirb_image_ext_frame_head hd{};
      hd.width = w;
      hd.height = h;
      hd.aoi_width = w;
      hd.aoi_height = h;
      hd.x_start = cam->x_start_.value();
      hd.y_start = spectrum ? 1 : cam->y_start_.value();
      hd.bpp = static_cast<std::int32_t>(sizeof(std::uint16_t));
      hd.ebitpp = cam->bit_depth.load();
      hd.hbin = cam->hbin_.value();
      hd.vbin = cam->vbin_.value();
      hd.frame = info.frame;
      hd.event = static_cast<std::uint32_t>(info.event);
      hd.length = static_cast<std::int32_t>(static_cast<std::size_t>(w) * h * sizeof(std::uint16_t));
      {
        std::lock_guard<std::mutex> lk(s->hooks_mx);
        if (s->hooks_enabled) cam->camera_set_image_header(&hd);
      }

      // Sample taken before the image becomes visible, so a reader of the
      // image finds its sending time recorded.
      bcam_base::fill_timing_spectrum(&cam->image_send_time_,
                                      static_cast<double>(clock::steady_us() - t0) / 1000.0);
      {
        std::lock_guard<std::mutex> lk(s->img_mx);
        LatestImage& li = s->latest;
        li.width = w;
        li.height = h;
        li.is_spectrum = spectrum;
        li.frame = info.frame;
        li.event = info.event;
        li.time_us = info.time_us;
        li.publish_us = clock::now_us();
        li.background_subtracted = subtracted;
        li.header = hd;
        li.pixels.swap(px);  // the old pixel vector is reused for the next image
        li.seq = s->seq.load() + 1;
        s->seq = li.seq;
      }
      s->img_cv.notify_all();
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lk(cam->output_mutex);
      cam->output_waiting = false;
    }
    printftostderr(cam->name(), "output thread ended: %s", e.what());
  }
  s->output_alive = false;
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

bool bcam_base::output_thread_running() const { return services_->output_alive.load(); }

bool bcam_base::camera_start_tcp_thread() {
  // Images reach the network through the server's HTTP interface, which reads
  // the newest published image; there is no separate image sender to run.
  return false;
}

varox::LatestImage bcam_base::latest_image() const {
  std::lock_guard<std::mutex> lk(services_->img_mx);
  return services_->latest;
}

std::uint64_t bcam_base::latest_image_seq() const { return services_->seq.load(); }

bool bcam_base::wait_for_image_after(std::uint64_t seq, std::int64_t timeout_ms, varox::LatestImage* out) const {
  Services& s = *services_;
  const std::int64_t deadline = varox::clock::steady_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
  std::unique_lock<std::mutex> lk(s.img_mx);
  while (s.latest.seq <= seq && !s.closing) {
    std::int64_t rest = deadline - varox::clock::steady_us();
    if (rest <= 0) break;
    s.img_cv.wait_for(lk, varox::clock::to_real(rest));
  }
  if (s.latest.seq <= seq) return false;
  if (out) *out = s.latest;
  return true;
}
