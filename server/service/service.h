// The camera server's service: what every front end (HTTP, events, device
// servers, streams) asks of the server's locations, with the same answers and
// the same refusal texts for all of them. Nothing here knows a protocol;
// values are JSON values (a neutral tree of numbers, texts, arrays).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <vector>

#include "server_state.h"
#include "varox/bcam_base.h"
#include "varox/changes.h"

namespace varox {
class Server;
}

namespace camserver {

// Why a call was refused; front ends map these to their own codes (HTTP:
// 404, 400, 403, 409, 503, 501, 500).
enum class Status { ok, not_found, invalid, forbidden, conflict, unavailable, not_implemented, internal };

struct Answer {
  Status status = Status::ok;
  std::string error;     // the refusal, one sentence, when not ok
  nlohmann::json value;  // the result when ok
  bool ok() const { return status == Status::ok; }
  static Answer fail(Status s, std::string text) { return Answer{s, std::move(text), nullptr}; }
  static Answer with(nlohmann::json v) { return Answer{Status::ok, {}, std::move(v)}; }
};

// Who asks: the front end's name and the client's address; the change log
// names them as "name@origin".
struct Client {
  std::string name;    // "api", "tango", ...
  std::string origin;  // "127.0.0.1:50312", a device name, ...
  std::string text() const { return origin.empty() ? name : name + "@" + origin; }
};

struct ImageAnswer {
  Status status = Status::ok;
  std::string error;
  // True when the caller asked for an image newer than one it has and none
  // came within the wait; `latest_seq` then is the newest publication.
  bool none_newer = false;
  std::uint64_t latest_seq = 0;
  varox::LatestImage image;  // when ok and not none_newer
  bool ok() const { return status == Status::ok; }
};

// The newest image shared as published: its pixels are never copied and
// never change while the answer holds them.
struct FrameAnswer {
  Status status = Status::ok;
  std::string error;
  std::shared_ptr<const varox::LatestImage> frame;  // when ok
  bool ok() const { return status == Status::ok; }
};

struct ServiceOptions {
  // Fires a trigger on the camera (the simulator's control interface), or
  // empty when the camera SDK in use has none.
  std::function<void()> fire_trigger;
  // Image requests with `after` wait at most this long (process clock, and
  // never longer in real time), and at most this many wait at once, so that
  // waiting front-end threads are never all taken.
  std::int64_t image_wait_ms = 2000;
  int max_image_waits = 4;
};

class Service {
 public:
  explicit Service(varox::Server& server, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // [{"name", "fct_code", "online"}] in table order.
  Answer locations() const;
  // {"name", "fct_code", "online", "properties": [{"name", "description",
  // "kind", "writable", "setting"}]}: the property set without values.
  // Declared properties have "group", and "unit" and "format" where they
  // have one; once a camera location's capabilities are known each has
  // "supported" (false: the camera lacks the feature; see property_meta.h).
  Answer describe(const std::string& location) const;
  // Every property with its value, as property() shows one.
  Answer properties(const std::string& location) const;
  // {"name", "description", "kind", "value", "writable"} and, for camera
  // parameters, "requested", "min" and "max"; "setting", "group", "unit",
  // "format" and "supported" as in describe().
  Answer property(const std::string& location, const std::string& name) const;
  // The name of the location's property declared with `key` (a frame
  // metadata key such as "temperature_c"), "" when it has none: layers that
  // need a particular camera value find it so, never by its name.
  std::string property_with_key(const std::string& location, std::string_view key) const;
  // Writes one property on behalf of `client` (named in the change log). The
  // property decides whether it takes the value; the answer is the property
  // as property() shows it after the write.
  Answer write(const std::string& location, const std::string& name, const nlohmann::json& value,
               const Client& client);
  // Writes several properties of one location together: `values` is an
  // object {name: value}. Every value is checked first; when one is refused
  // nothing is written and the answer names each refusal. Otherwise all are
  // written under the camera's settings-cycle lock, so that the next cycle
  // applies the requests in one pass and none applies part of them. The
  // answer is the list of the properties written, as property() shows them.
  Answer write_many(const std::string& location, const nlohmann::json& values, const Client& client);
  // The newest image; with `after`, waits for one newer than that publication.
  ImageAnswer image(const std::string& location, std::optional<std::uint64_t> after);
  // The newest image without a copy; with `after`, waits at most `wait_ms`
  // (clock time) for one newer than that publication and else answers the
  // newest there is. The caller owns the wait: it is not counted against
  // max_image_waits (one thread serving many waiting clients uses this).
  FrameAnswer frame(const std::string& location, std::optional<std::uint64_t> after = std::nullopt,
                    std::int64_t wait_ms = 0) const;
  // The statistics updates a camera location published after update `after`
  // (0: all it keeps), as columns: {"location", "capacity", "last" (the
  // newest update's number, for the next `after`; below `after` when the
  // server started again), "now", "seq", "time" (ms
  // since the epoch), "fields", "names" ("frame", then the regions, in the
  // order they came), "regions": {name: {field: [value or null per update]}}}.
  // `fields` chooses the values (empty: every one); an unknown one is refused.
  Answer statistics(const std::string& location, std::uint64_t after, const std::vector<std::string>& fields) const;
  // Fires a software trigger at a camera location.
  Answer trigger(const std::string& location, const Client& client);

  // Change notifications of one location (client writes, values put in
  // force, requests withdrawn, lines it prints; see varox/changes.h), or null
  // when there is no such location. stop() closes them.
  std::shared_ptr<varox::ChangeSubscription> subscribe(const std::string& location, std::size_t capacity = 1024);

  // While set, writes and triggers are refused (Status::unavailable) with this
  // reason; reads go on. Front ends ask write_refusal() before a write.
  void refuse_writes(const std::string& reason);
  std::string write_refusal() const;  // "" while writes are taken

  // Ends waiting image requests and subscriptions; later waits return at once.
  void stop();

  // What the server as a whole is doing (running, stopping with the warm-up).
  ServerState& server_state() { return server_state_; }
  const ServerState& server_state() const { return server_state_; }

 private:
  Answer refused_write() const;
  bool wait_newer(bcam_base& cam, std::uint64_t after, varox::LatestImage* img);

  varox::Server& srv_;
  ServiceOptions opt_;
  mutable std::mutex refuse_mx_;
  std::string refuse_reason_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> image_waits_{0};
  std::mutex subs_mx_;
  std::vector<std::weak_ptr<varox::ChangeSubscription>> subs_;
  ServerState server_state_;
};

}  // namespace camserver
