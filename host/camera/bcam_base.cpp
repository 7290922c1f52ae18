// Camera base: construction and destruction, image buffers, ready flag and
// event numbers, status text, timing histograms and the server statics.
#include "varox/bcam_base.h"

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "name_template.h"
#include "services.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

std::mutex bcam_base::img_loc_mx;
std::atomic<EqFct*> bcam_base::sender_loc{nullptr};
std::atomic<int> bcam_base::fd_iptimer{-1};

namespace varox::detail {

void block_server_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGIO);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace varox::detail

bcam_base::bcam_base() : services_(new Services(this)) {
  varox::declare_properties(*this, host_property_declarations());
  varox::detail::declare_stats_properties(*this);
  camera_status_str.clear();
  error_text.clear();
  bkg_subst_str.clear();
  file_format_.set_value("tiff");
  file_name_.set_value(varox::detail::kDefaultNameTemplate);
  file_frames_.set_value(1);
  frame_pool_.set_value(0);
  capture_done_.set_value(1);
  stream_pattern_.set_value("push");
  stream_codec_.set_value("none");
  corr_use_.set_value("stats");
  stream_hwm_.set_value(varox::detail::stream_default_hwm);
  // The stream binds as soon as it has an endpoint.
  stream_endpoint_.subscribe([this](D_fct&) { services_->stream.follow_config(); });
  // The frame counter goes back to 0 when acquisition stops: the run ends.
  frame_counter_.subscribe([this](D_fct&) {
    if (frame_counter_.value() != 0) return;
    std::lock_guard<std::mutex> lk(services_->run_mx);
    services_->run_open = false;
  });
}

bcam_base::~bcam_base() {
  varox::Server::instance().remove_location(this);
  stop_services();
  EqFct* self = this;
  sender_loc.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard<std::mutex> lk(output_mutex);
    std::free(image_buf);
    std::free(image_copy_buf);
    std::free(output_buf);
    image_buf = image_copy_buf = output_buf = nullptr;
    buffer_bytes = 0;
  }
  for (std::uint16_t* p : services_->retired) std::free(p);
  delete services_;
}

void bcam_base::init() {
  services_->want_online = true;
  camera_unset_ready_flag();
  camera_add_to_bcam_list();
}

void bcam_base::init_param() {
  for (D_cam_param_int* p : {&ext_trigger_option_, &hbin_, &vbin_, &x_start_, &x_end_, &y_start_, &y_end_,
                             &make_calib_, &bkg_subst_, &trigger_mode_, &fast_ext_trigger_, &acq_mode_,
                             &read_mode_, &pinned_on_})
    p->new_init();
}

void bcam_base::camera_add_to_bcam_list() { varox::Server::instance().add_location(this); }

void bcam_base::set_camera_status(const char* text) { camera_status_str.set(text ? text : ""); }

std::string bcam_base::camera_status_text() const { return camera_status_str.str(); }

int bcam_base::get_update_period() const { return varox::Server::instance().get_update_period(); }

int bcam_base::camera_is_external_ready() {
  return services_->external_ready.load() && varox::Server::instance().consumers_ready() ? 1 : 0;
}

void bcam_base::set_external_ready(bool ready) { services_->external_ready = ready; }

// ---- image buffers ----

bool bcam_base::camera_create_all_buffers(int width, int height, int bpp) {
  if (width <= 0 || height <= 0 || bpp <= 0 || bpp > 4) {
    varox::printftostderr(name(), "camera_create_all_buffers(): invalid size %d x %d x %d", width, height, bpp);
    return true;
  }
  // Region coordinates go up to 65535; no detector needs more than 4 GiB a buffer.
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  if (width > 65535 || height > 65535 || w * h * static_cast<std::size_t>(bpp) > (std::size_t{1} << 32)) {
    varox::printftostderr(name(), "camera_create_all_buffers(): size %d x %d x %d too large", width, height, bpp);
    return true;
  }
  // Whole 16-bit pixels, since the buffers are read and written as such.
  std::size_t bytes = w * h * static_cast<std::size_t>(bpp);
  bytes += bytes % 2;
  {
    // Buffers that are large enough stay: a camera thread may be using them.
    std::lock_guard<std::mutex> lk(output_mutex);
    if (image_buf && image_copy_buf && output_buf && buffer_bytes >= bytes) {
      bytes_per_pixel = bpp;
      return false;
    }
  }
  auto* a = static_cast<std::uint16_t*>(std::calloc(bytes, 1));
  auto* b = static_cast<std::uint16_t*>(std::calloc(bytes, 1));
  auto* c = static_cast<std::uint16_t*>(std::calloc(bytes, 1));
  if (!a || !b || !c) {
    std::free(a);
    std::free(b);
    std::free(c);
    varox::printftostderr(name(), "camera_create_all_buffers(): cannot allocate 3 x %zu bytes", bytes);
    return true;
  }
  std::lock_guard<std::mutex> lk(output_mutex);
  for (std::uint16_t* old : {image_buf, image_copy_buf, output_buf})
    if (old) services_->retired.push_back(old);
  image_buf = a;
  image_copy_buf = b;
  output_buf = c;
  buffer_bytes = bytes;
  services_->output_spares.set_buffer_bytes(bytes);  // spares of the old size are let go, never swapped in
  static std::atomic<std::uint64_t> generations{0};
  buffers_generation.store(generations.fetch_add(1) + 1, std::memory_order_release);
  bytes_per_pixel = bpp;
  return false;
}

// ---- ready flag and event numbers ----

// The flag is a signal to readers, ordered by what they take under the lock:
// release stores, which cost a frame no fence.
void bcam_base::camera_reset_ev_param() { services_->ready.store(false, std::memory_order_release); }

void bcam_base::camera_set_ready_flag() {
  Services& s = *services_;
  Services::FrameInfo info{static_cast<std::uint32_t>(frame_counter_.value()), s.event.load(),
                           varox::clock::now_us()};
  {
    std::lock_guard<std::mutex> lk(output_mutex);
    // An image handed over but not yet taken keeps its description.
    if (output_ready && !s.handed_valid) {
      s.handed = s.pending;
      s.handed_valid = true;
    }
    s.pending = info;
  }
  s.ready.store(true, std::memory_order_release);
  // Stamped with the frame's time, read once for both.
  frames_acquired_.set_value(static_cast<int>(s.acquired.fetch_add(1) + 1), varox::Timestamp{info.time_us},
                             varox::EventId{}, varox::sts_ok);
}

void bcam_base::camera_unset_ready_flag() { services_->ready.store(false, std::memory_order_release); }

void bcam_base::camera_set_ev_num(bool next) {
  // Without an external timing system the server numbers the events itself:
  // `next` advances to a new event, otherwise the image keeps the current one.
  Services& s = *services_;
  std::uint64_t ev = next ? s.event.fetch_add(1) + 1 : s.event.load();
  s.pending.event.store(ev, std::memory_order_relaxed);
}

bool bcam_base::acquisition_thread_alive() const { return camera_thread_id.load() != 0; }

bool bcam_base::ready_flag() const { return services_->ready.load(); }

std::uint64_t bcam_base::event_number() const { return services_->event.load(); }

// ---- interrupts and signals ----

void bcam_base::interrupt_usr1(int) {
  // Called for each image when no sender location and no interval timer take
  // the images: there is no timer to wake in this server, the images reach
  // clients through the output thread; the call is counted.
  services_->usr1.fetch_add(1);
}

std::uint64_t bcam_base::usr1_interrupts() const { return services_->usr1.load(); }

void bcam_base::writer_abrt_handler(int) {
  // Intentionally empty: its only purpose is that SIGABRT interrupts a sleep
  // or a blocking wait of the thread it is sent to instead of ending the process.
}

// ---- timing histograms ----

void bcam_base::fill_timing_spectrum(D_spectrum* spectrum, double milliseconds) {
  if (!spectrum || !std::isfinite(milliseconds)) return;
  spectrum->fill(milliseconds);
}

// ---- sender registration ----

void bcam_base::camera_register_by_sender() {
  EqFct* expected = nullptr;
  if (sender_loc.compare_exchange_strong(expected, this) || expected == this) return;
  varox::printftostderr(name(), "camera_register_by_sender(): another location already sends the images");
}

// ---- stopping ----

void bcam_base::stop_services() {
  Services& s = *services_;
  s.closing = true;
  {
    // From here on the output thread makes no call into the camera class.
    std::lock_guard<std::mutex> lk(s.hooks_mx);
    s.hooks_enabled = false;
  }
  s.correction.stop();  // hands what it holds on to the writer and stream, then ends
  s.writer.stop();      // writes what is queued, then ends
  s.stream.stop();  // sends what is queued and the series-end, then ends
  s.stats.stop();
  std::thread out, rec;
  {
    std::lock_guard<std::mutex> lk(s.thread_mx);
    {
      std::lock_guard<std::mutex> ol(output_mutex);
      s.output_stop = true;
    }
    output_cond.notify_all();
    {
      std::lock_guard<std::mutex> rl(s.recovery_wait_mx);
      s.recovery_stop = true;
    }
    s.recovery_cv.notify_all();
    out = std::move(s.output_thread);
    rec = std::move(s.recovery_thread);
  }
  for (std::thread* t : {&out, &rec}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  { std::lock_guard<std::mutex> il(s.img_mx); }  // a waiter sees `closing` or gets the notification
  s.img_cv.notify_all();
}
