// The server object: location table, settings and the update thread.
#include "varox/camera_server.h"

#include <pthread.h>

#include <exception>
#include <filesystem>

#include "services.h"
#include "varox/clock.h"
#include "varox/printing.h"

namespace varox {

// ---- LocationRef ----

LocationRef& LocationRef::operator=(LocationRef&& o) noexcept {
  if (this != &o) {
    // Gives back the reference held so far before taking over the other one. The source is emptied
    // without a release, so the holder count stays the same for the moved reference.
    reset();
    srv_ = o.srv_;
    loc_ = o.loc_;
    index_ = o.index_;
    o.srv_ = nullptr;
    o.loc_ = nullptr;
  }
  return *this;
}

// Null for an empty reference and for a location that is not a bcam_base.
bcam_base* LocationRef::camera() const { return dynamic_cast<bcam_base*>(loc_); }

// Can be called repeatedly: the pointers are cleared, so one reference is released only once.
void LocationRef::reset() {
  if (srv_ && loc_) srv_->release(index_);
  srv_ = nullptr;
  loc_ = nullptr;
  index_ = -1;
}

// ---- Server ----

Server& Server::instance() {
  // Never destroyed: camera locations may outlive static destruction order.
  static Server* server = new Server;
  return *server;
}

Server::Server() = default;

Server::~Server() { stop(); }

// Adding a known location again returns its existing index. New ones go to the end, and gaps left
// by removals are not refilled.
int Server::add_location(EqFct* location) {
  if (!location) return -1;
  std::lock_guard<std::mutex> lk(mx_);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].loc == location) return static_cast<int>(i);
  slots_.push_back(Slot{location, 0, false});
  return static_cast<int>(slots_.size() - 1);
}

// Blocks until each holder has released the location, so a caller that holds a reference to it, or
// runs inside its update(), would wait forever.
bool Server::remove_location(EqFct* location) {
  if (!location) return false;
  {
    std::unique_lock<std::mutex> lk(mx_);
    std::size_t i = 0;
    for (; i < slots_.size(); ++i)
      if (slots_[i].loc == location) break;
    if (i == slots_.size()) return false;
    // Set before waiting so that acquire() hands out no new references. The wait gives up mx_,
    // which release() needs to bring the count down.
    slots_[i].removing = true;
    released_.wait(lk, [&] { return slots_[i].holders == 0; });
    // With A, B, C in the table, removing B leaves a gap and C keeps index 2; removing C then
    // drops both slots.
    slots_[i] = Slot{};
    // Only trailing empty slots go: the indices of the others stay valid for
    // iterations in progress.
    while (!slots_.empty() && slots_.back().loc == nullptr) slots_.pop_back();
  }
  // By now no holder is left and update_all() cannot reach the location any more.
  if (auto* cam = dynamic_cast<bcam_base*>(location)) cam->stop_services();
  return true;
}

// The pointers carry no reference, so remove_location() does not wait for whoever uses them.
std::vector<EqFct*> Server::locations() const {
  std::lock_guard<std::mutex> lk(mx_);
  std::vector<EqFct*> out;
  for (const Slot& s : slots_)
    if (s.loc && !s.removing) out.push_back(s.loc);
  return out;
}

std::size_t Server::size() const { return locations().size(); }

// Searches from *index upwards and stores where it found a match; a null name matches any
// location. With slots A, gap, C and *index = 1 it returns C and sets *index to 2. Each non-null
// result needs one release() with that index.
EqFct* Server::acquire(int* index, const char* name) {
  if (!index) return nullptr;
  std::lock_guard<std::mutex> lk(mx_);
  for (std::size_t i = *index < 0 ? 0 : static_cast<std::size_t>(*index); i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.loc || s.removing) continue;
    if (name && s.loc->name() != name) continue;
    ++s.holders;
    *index = static_cast<int>(i);
    return s.loc;
  }
  return nullptr;
}

void Server::release(int index) {
  std::lock_guard<std::mutex> lk(mx_);
  if (index < 0 || static_cast<std::size_t>(index) >= slots_.size()) return;
  Slot& s = slots_[index];
  // Only the last holder wakes remove_location(); surplus releases do not take the count below
  // zero.
  if (s.holders > 0 && --s.holders == 0) released_.notify_all();
}

LocationRef Server::acquire(std::string_view name) {
  std::string n(name);
  int i = 0;
  EqFct* loc = acquire(&i, n.c_str());
  if (!loc) return {};
  return LocationRef(this, loc, i);
}

void Server::set_update_period(int milliseconds) {
  // At least 1 ms, so the update loop's deadline moves forward each round.
  period_ms_ = milliseconds < 1 ? 1 : milliseconds;
  run_cv_.notify_all();
}

void Server::set_data_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(dir_mx_);
  data_dir_ = dir;
  ++data_dir_gen_;
}

std::string Server::data_dir() const {
  std::lock_guard<std::mutex> lk(dir_mx_);
  // Worked out on each call, so the default follows a change of the working directory.
  if (data_dir_.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ((ec ? std::filesystem::path(".") : cwd) / "data").string();
  }
  return data_dir_;
}

// Returns true on failure; false means started or already running.
bool Server::start() {
  std::lock_guard<std::mutex> lk(run_mx_);
  if (running_) return false;
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  running_ = true;
  try {
    thread_ = std::thread([this] { update_loop(); });
  } catch (const std::exception& e) {
    running_ = false;
    printftostderr("server", "start(): cannot start the update thread: %s", e.what());
    return true;
  }
  return false;
}

void Server::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(run_mx_);
    stop_ = true;
    // Moved out so the join happens without run_mx_, which the update loop must lock to see stop_
    // and finish.
    t = std::move(thread_);
  }
  run_cv_.notify_all();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stop() from an update(): the loop ends after this round
    else
      t.join();
  }
}

void Server::update_all() {
  for (int i = 0;; ++i) {
    // acquire() moves i on to the slot it found, skipping gaps. The reference keeps the location
    // in the table during update(), while mx_ stays free for other callers.
    EqFct* loc = acquire(&i, nullptr);
    if (!loc) break;
    try {
      loc->update();
    } catch (const std::exception& e) {
      printftostderr(loc->name(), "update() ended with an exception: %s", e.what());
    } catch (...) {
      printftostderr(loc->name(), "update() ended with an unknown exception");
    }
    release(i);
  }
  ++rounds_;
}

void Server::update_loop() {
  detail::block_server_signals();
  pthread_setname_np(pthread_self(), "varox_update");
  std::int64_t next = clock::steady_us();
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(run_mx_);
      if (stop_) break;
    }
    const std::int64_t started = clock::steady_us();
    update_all();
    const std::int64_t period_us = static_cast<std::int64_t>(period_ms_.load()) * 1000;
    // Rounds keep to the period on average; a round that started late makes
    // the next gap shorter, but never shorter than half a period.
    next += period_us;
    // With a 1000 ms period, a round due at 1000 but started at 1700 would be followed at 2000;
    // this moves that to 2200.
    if (next < started + period_us / 2) next = started + period_us / 2;
    // Fallen behind by a whole period (a slow update): start afresh from now
    // instead of running the missed rounds back to back.
    const std::int64_t now = clock::steady_us();
    // If the round started at 0 takes 2500 ms, next is 1000 and 1500 behind, so the next round is
    // due at 2500, at once.
    if (now - next >= period_us) next = now;
    std::unique_lock<std::mutex> lk(run_mx_);
    // Waits may end early, so the rest is computed anew each time. stop() sets stop_ under the
    // same mutex, so its wake-up cannot fall between this test and the wait.
    while (!stop_) {
      std::int64_t rest = next - clock::steady_us();
      if (rest <= 0) break;
      run_cv_.wait_for(lk, clock::to_real(rest));
    }
    if (stop_) break;
  }
  running_ = false;
}

}  // namespace varox

// ---- the location iterator the locations use ----

EqFct* eq_acq(int* index, const char* name) { return varox::Server::instance().acquire(index, name); }

// Takes the index that eq_acq() stored, not the one the search started from.
void eq_rel(int index) { varox::Server::instance().release(index); }
