// Events of the server's locations: one journal of events and one of printed
// lines per location, the producers that fill them, and the admission of
// event-stream clients (at most a configured number at a time).
//
// Producers: the framework's change notifications (client writes, values put
// in force, withdrawn requests, printed lines), passed on by one thread per
// location, and one watcher thread per camera location for published images
// and the online state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "journal.h"

namespace varox {
class Server;
}

namespace varox {
class ChangeSubscription;
}

namespace camserver {
class Service;
}

namespace camserver::events {

struct HubOptions {
  std::size_t max_clients = 32;  // open event streams at a time, all locations together
  // Of those from one client address (0: a quarter of max_clients, at least one).
  std::size_t max_clients_per_address = 0;
  std::size_t backlog = 4096;    // events each location keeps for slow or returning clients
  std::size_t log_lines = 500;   // printed lines each location keeps
};

// The events and lines of one location, and what writes them.
class Channel {
 public:
  Channel(std::string location, const HubOptions& opt);

  const std::string& location() const { return location_; }
  Journal& events() { return events_; }
  Journal& lines() { return lines_; }

  // ---- producers (any thread; none of them blocks on readers) ----
  // `wall_us`: when it happened (microseconds since the epoch, 0: now).
  void written(const std::string& property, const nlohmann::json& requested, const nlohmann::json& value,
               const std::string& by, std::int64_t wall_us = 0);
  // A value put in force: an event when it changed (value or request), and
  // as the answer to a client's write even when it did not.
  void in_force(const std::string& property, const nlohmann::json& value, const nlohmann::json& requested,
                std::int64_t wall_us = 0);
  // A withdrawn request; `value` stays in force. The event names the request
  // (the last one written) and the reason: the line the location printed
  // last (the setter prints it just before it withdraws).
  void withdrawn(const std::string& property, const nlohmann::json& value, std::int64_t wall_us = 0);
  // A line the location printed; `flags` as the printer got them (they may mark the level).
  void printed(std::string_view text, std::int64_t wall_us, unsigned flags = 0);
  void image(std::uint64_t seq, std::uint32_t frame, std::uint64_t event, int width, int height);
  void online(bool on);
  // Events the server itself could not pass on (its own queue overflowed).
  void lost(std::uint64_t count);

 private:
  void add(const char* type, nlohmann::json data, std::int64_t wall_us = 0);
  const std::string location_;
  Journal events_;
  Journal lines_;
  std::mutex lines_mx_;  // numbers the lines
  // What the channel last said of a property.
  struct Track {
    bool seen = false;
    nlohmann::json last_value, last_requested;
    nlohmann::json last_request;   // of the last client write
    bool answer_pending = false;   // a write not yet answered by a value or a withdrawal
  };
  std::mutex mx_;  // guards the two below
  std::string last_line_;
  std::map<std::string, Track, std::less<>> tracks_;
};

class Hub;

// A granted event-stream client; gives its place back when destroyed.
class ClientSlot {
 public:
  ClientSlot(Hub* hub, std::string address) : hub_(hub), address_(std::move(address)) {}
  ~ClientSlot();
  ClientSlot(ClientSlot&& o) noexcept : hub_(o.hub_), address_(std::move(o.address_)) { o.hub_ = nullptr; }
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  ClientSlot& operator=(ClientSlot&&) = delete;

 private:
  Hub* hub_;
  std::string address_;
};

class Fanout;
struct EventStream;
class EventSink;

class Hub {
 public:
  Hub(varox::Server& server, Service& service, HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Creates the channels of the server's locations and starts the producers.
  void start();
  // Ends every stream and stops the producers.
  void stop();

  // A channel for a location (start() adds one per location of the server).
  // Before any stream is opened only.
  Channel& add_channel(const std::string& location);
  Channel* channel(std::string_view location);
  const HubOptions& options() const { return opt_; }

  // Passes on now what the framework has queued for the location, so that a
  // reader of its journals sees every line printed before it asked (the
  // reason of a withdrawal a client has just seen). Any thread.
  void catch_up(std::string_view location);

  // A place for one more event-stream client from `address`, or nullopt when
  // the limit in total or that address's share is reached (*per_address
  // tells which).
  std::optional<ClientSlot> admit(const std::string& address, bool* per_address = nullptr);
  std::size_t open_clients() const { return open_.load(); }
  std::size_t clients_per_address() const;
  // Serves an admitted stream of `location` into `sink` on the location's
  // fan-out thread; false (the sink closed) when the hub has stopped.
  bool attach(std::string_view location, std::shared_ptr<EventStream> stream, std::shared_ptr<EventSink> sink);
  // Open streams a location's fan-out serves now.
  std::size_t served(std::string_view location) const;
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  // A location's notifications; taking and passing them on is one step
  // under `mx`, whether the pump or a catch-up does it.
  struct Feed {
    Channel* channel = nullptr;
    std::unique_ptr<varox::ChangeSubscription> sub;
    std::mutex mx;
  };
  friend class ClientSlot;
  void release(const std::string& address);
  void watch_camera(Channel* ch, std::string location);
  void pump(Feed* feed);
  // True when the subscription was closed.
  bool pass_on(Feed& feed);

  varox::Server& srv_;
  Service& service_;
  const HubOptions opt_;
  std::map<std::string, std::unique_ptr<Channel>, std::less<>> channels_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::mutex admit_mx_;  // the counts by address, and open_ when it grows
  std::map<std::string, std::size_t, std::less<>> by_address_;
  std::map<std::string, std::unique_ptr<Fanout>, std::less<>> fanouts_;  // by location, with its channel
  // By location, made by start(); kept after stop() for catch_up() callers.
  std::map<std::string, std::unique_ptr<Feed>, std::less<>> feeds_;
};

}  // namespace camserver::events
