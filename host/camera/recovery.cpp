// Automatic recovery: a camera that went down while its location should be
// online is brought up again (the location's online()), at most once per
// recovery interval of the server.
#include <pthread.h>

#include <exception>

#include "services.h"
#include "varox/bcam_base.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox::detail {

// One recovery step. Returns the clock microseconds until the next attempt
// may be made (0 when there is nothing to recover).
std::int64_t recovery_step(bcam_base* cam, bcam_base::Services* s) {
  if (cam->camera_up || !s->want_online || s->closing) {
    s->down_tracked = false;
    return 0;
  }
  const std::int64_t interval = Server::instance().recovery_interval_ms() * 1000;
  const std::int64_t now = clock::steady_us();
  if (!s->down_tracked.exchange(true)) {
    // Just found down: the first attempt comes one interval later.
    s->last_attempt_us = now;
    return interval;
  }
  const std::int64_t due = s->last_attempt_us.load() + interval;
  if (now < due) return due - now;
  std::unique_lock<std::mutex> lk(s->recovery_mx, std::try_to_lock);
  if (!lk.owns_lock()) return interval;  // an attempt is running on another thread
  // Checked again under the lock: another thread may have just made an attempt.
  if (cam->camera_up) return 0;
  const std::int64_t now2 = clock::steady_us();
  if (now2 < s->last_attempt_us.load() + interval) return s->last_attempt_us.load() + interval - now2;
  s->last_attempt_us = now2;
  const std::uint64_t n = ++s->attempts;
  printftostderr(cam->name(), "auto recovery: bringing the camera up again (attempt %llu)",
                 static_cast<unsigned long long>(n));
  try {
    cam->online();
  } catch (const std::exception& e) {
    printftostderr(cam->name(), "auto recovery: online() failed: %s", e.what());
  }
  if (cam->camera_up) {
    s->down_tracked = false;
    return 0;
  }
  return interval;
}

void run_recovery_thread(bcam_base* cam, bcam_base::Services* s) {
  block_server_signals();
  pthread_setname_np(pthread_self(), "varox_recovery");
  for (;;) {
    std::int64_t wait = recovery_step(cam, s);
    if (wait <= 0) break;  // up again, or not to be recovered
    std::unique_lock<std::mutex> lk(s->recovery_wait_mx);
    const std::int64_t until = clock::steady_us() + wait;
    while (!s->recovery_stop && s->want_online) {
      std::int64_t rest = until - clock::steady_us();
      if (rest <= 0) break;
      s->recovery_cv.wait_for(lk, clock::to_real(rest));
    }
    if (s->recovery_stop) break;
  }
  s->recovery_alive = false;
}

}  // namespace varox::detail

void bcam_base::do_auto_recovery() { varox::detail::recovery_step(this, services_); }

bool bcam_base::camera_start_recovery_thread() {
  Services& s = *services_;
  std::lock_guard<std::mutex> lk(s.thread_mx);
  if (s.closing) return true;
  if (s.recovery_alive) return false;
  if (s.recovery_thread.joinable()) s.recovery_thread.join();
  {
    std::lock_guard<std::mutex> wl(s.recovery_wait_mx);
    s.recovery_stop = false;
  }
  s.recovery_alive = true;
  try {
    s.recovery_thread = std::thread(varox::detail::run_recovery_thread, this, services_);
  } catch (const std::exception& e) {
    s.recovery_alive = false;
    varox::printftostderr(name(), "camera_start_recovery_thread(): cannot start the recovery thread: %s", e.what());
    return true;
  }
  return false;
}

bool bcam_base::recovery_thread_running() const { return services_->recovery_alive.load(); }

std::uint64_t bcam_base::recovery_attempts() const { return services_->attempts.load(); }

void bcam_base::set_online_wanted(bool wanted) {
  services_->want_online = wanted;
  if (!wanted) {
    {
      std::lock_guard<std::mutex> lk(services_->recovery_wait_mx);
    }
    services_->recovery_cv.notify_all();
  }
}

bool bcam_base::online_wanted() const { return services_->want_online.load(); }

void bcam_base::take_offline() {
  set_online_wanted(false);
  g_sts.online(false);
}
