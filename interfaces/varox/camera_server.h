// The camera server object: the location table behind eq_acq/eq_rel, the
// update thread that calls update() on every location once per period, and
// the server-wide settings the camera locations read (update period, data
// directory, consumers ready, recovery interval).
//
// One server exists per process (Server::instance()). Locations are owned by
// whoever created them; the server only refers to them. Before a location is
// destroyed it must be taken out of the table with remove_location(), which
// waits until no thread (update thread, location iterator, client request)
// holds it and stops the camera services of a camera location.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "varox/bcam_base.h"
#include "varox/server.h"

namespace varox {

class Server;

// A location held for the caller: while the reference lives, the location is
// not removed from the table (and so not destroyed by a well-behaved owner).
class LocationRef {
 public:
  LocationRef() = default;
  ~LocationRef() { reset(); }
  LocationRef(LocationRef&& o) noexcept : srv_(o.srv_), loc_(o.loc_), index_(o.index_) {
    o.srv_ = nullptr;
    o.loc_ = nullptr;
  }
  LocationRef& operator=(LocationRef&& o) noexcept;
  LocationRef(const LocationRef&) = delete;
  LocationRef& operator=(const LocationRef&) = delete;

  EqFct* get() const { return loc_; }
  EqFct* operator->() const { return loc_; }
  explicit operator bool() const { return loc_ != nullptr; }
  // The location as a camera location, or null when it is none.
  bcam_base* camera() const;
  void reset();

 private:
  friend class Server;
  LocationRef(Server* s, EqFct* l, int i) : srv_(s), loc_(l), index_(i) {}
  Server* srv_ = nullptr;
  EqFct* loc_ = nullptr;
  int index_ = -1;
};

class Server {
 public:
  // The process's server (never destroyed; stop its update thread before exit).
  static Server& instance();

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- location table ----
  // Adds a location (idempotent) and returns its index. Indices stay stable:
  // a removed location leaves an empty slot that iteration skips.
  int add_location(EqFct* location);
  // Takes a location out of the table: new acquisitions no longer find it,
  // then waits until every holder has released it, then stops the camera
  // services of a camera location. Must not be called by a thread that holds
  // the location itself. False when the location was not in the table.
  bool remove_location(EqFct* location);
  std::vector<EqFct*> locations() const;  // a snapshot, in table order
  std::size_t size() const;                // locations in the table
  LocationRef acquire(std::string_view name);  // held location by name (empty when none)

  // Iteration as eq_acq/eq_rel do it: the first location at or after *index
  // (with the given name when name is not null) is held and returned, and
  // *index becomes its index; null past the last one. Each non-null result is
  // released with release(*index).
  EqFct* acquire(int* index, const char* name);
  void release(int index);

  // ---- settings ----
  void set_update_period(int milliseconds);  // at least 1 ms; default 1000
  int get_update_period() const { return period_ms_.load(); }
  // Directory that image, region-of-interest and calibration files go to
  // (each location writes into its own subdirectory). Default: "data" under
  // the working directory at the time of the first use.
  void set_data_dir(const std::string& dir);
  std::string data_dir() const;
  std::uint64_t data_dir_generation() const { return data_dir_gen_.load(); }
  // Memory budget of each camera location's frame pipeline in bytes: half
  // for the frames queued for the file writer, half for the frame stream
  // (queued and held by its peers). Default 256 MiB; at least 1 MiB.
  void set_frame_memory(std::size_t bytes) {
    frame_memory_ = bytes < (std::size_t{1} << 20) ? std::size_t{1} << 20 : bytes;
  }
  std::size_t frame_memory() const { return frame_memory_.load(); }
  // Consumers of images ready (the external side); camera locations acquire
  // only while this is on (and their own switch, bcam_base::set_external_ready).
  void set_consumers_ready(bool ready) { consumers_ready_ = ready; }
  bool consumers_ready() const { return consumers_ready_.load(); }
  // Shortest time between two automatic bring-up attempts of one location, in
  // clock milliseconds (default 10000).
  void set_recovery_interval_ms(std::int64_t ms) { recovery_interval_ms_ = ms < 1 ? 1 : ms; }
  std::int64_t recovery_interval_ms() const { return recovery_interval_ms_.load(); }

  // ---- update thread ----
  // Starts the thread that calls update() on every location once per update
  // period (clock time). True on failure; false when started or already running.
  bool start();
  // Stops and joins the update thread (a running update() is finished first).
  void stop();
  bool running() const { return running_.load(); }
  // Completed rounds of the update thread (one round = every location updated once).
  std::uint64_t update_rounds() const { return rounds_.load(); }
  // Runs one round on the calling thread (for servers driving updates themselves).
  void update_all();

 private:
  struct Slot {
    EqFct* loc = nullptr;
    int holders = 0;
    bool removing = false;
  };
  void update_loop();

  mutable std::mutex mx_;
  std::condition_variable released_;
  std::vector<Slot> slots_;

  std::atomic<int> period_ms_{1000};
  mutable std::mutex dir_mx_;
  std::string data_dir_;
  std::atomic<std::uint64_t> data_dir_gen_{0};
  std::atomic<std::size_t> frame_memory_{std::size_t{256} << 20};
  std::atomic<bool> consumers_ready_{true};
  std::atomic<std::int64_t> recovery_interval_ms_{10000};

  std::mutex run_mx_;  // guards thread_ and stop_
  std::condition_variable run_cv_;
  std::thread thread_;
  bool stop_ = false;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> rounds_{0};
};

// Results of the file writers of the camera base (0 is success).
enum FileResult : int {
  file_ok = 0,
  file_bad_argument = 1,   // size, bytes per pixel or pixel pointer not usable
  file_out_of_bounds = 2,  // the image is larger than the buffer it is read from
  file_no_directory = 3,   // the data directory cannot be created
  file_write_failed = 4,   // the TIFF file cannot be written
  file_no_rois = 5,        // no region of interest is configured
  file_roi_outside = 6,    // a region of interest lies outside the image
};

// The directory a frame stream's ipc:// endpoint must be in ("": "sockets"
// in the server's data directory, made when first needed).
void set_stream_socket_dir(const std::string& dir);
std::string stream_socket_dir();

// File-name part made of a location name: letters, digits, '-' and '_' kept,
// every other character replaced by '_', never empty, never "." or "..".
std::string safe_file_part(std::string_view name);

}  // namespace varox
