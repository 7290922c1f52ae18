/*
 * Answers requests for a location's printed lines with JSON and opens its event streams, both
 * through the hub's channels. Each request is checked before it costs anything: the location
 * first, then the number the client sent, and for a stream the client limit last. An opened stream
 * points into the hub (journal, stop flag, client place), so the hub must outlive it.
 */
#include "routes.h"

#include <algorithm>
#include <cstdint>

#include "varox/clock.h"

using nlohmann::json;

namespace camserver::events {

namespace {

// An event or line number as a client sends it: decimal digits only.
bool parse_number(const std::string& text, std::uint64_t* out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits; longer text is refused even
  // when it only has leading zeros.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently: with v at
    // 1844674407370955161 a final 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

RouteReply refuse(int status, std::string message) { return {status, json{{"error", std::move(message)}}}; }

}  // namespace

RouteReply log_lines(Hub& hub, std::string_view location, const std::optional<std::string>& after,
                     std::size_t max) {
  Channel* ch = hub.channel(location);
  if (!ch) return refuse(404, "no location " + std::string(location));
  std::uint64_t from = 0;
  if (after && !parse_number(*after, &from)) return refuse(400, "after must be the number (seq) of a line");
  hub.catch_up(location);  // every line printed before this request is in
  Journal::Batch b = ch->lines().read_after(from, max);
  json lines = json::array();
  for (const Event& e : b.events) lines.push_back(json::parse(e.data));
  // "last" is the journal's newest number; it can lie above the last line returned, for example
  // when max cuts the batch short.
  return {200, json{{"location", ch->location()}, {"lines", std::move(lines)},
                    {"last", ch->lines().last_id()}, {"missed", b.missed}}};
}

std::chrono::microseconds heartbeat_interval() {
  using std::chrono::microseconds;
  const microseconds real = varox::clock::to_real(15 * 1000000LL);
  return std::clamp(real, microseconds(200000), microseconds(15000000));
}

std::unique_ptr<EventStream> open_events(Hub& hub, std::string_view location,
                                         const std::optional<std::string>& last_event_id, RouteReply* refusal,
                                         const std::string& address) {
  Channel* ch = hub.channel(location);
  if (!ch) {
    *refusal = refuse(404, "no location " + std::string(location));
    return nullptr;
  }
  std::uint64_t position = 0;
  // An empty id counts as absent. The position is fixed before a place is granted, so events added
  // meanwhile already count as unread.
  if (last_event_id && !last_event_id->empty()) {
    if (!parse_number(*last_event_id, &position)) {
      *refusal = refuse(400, "Last-Event-ID must be the id of an event");
      return nullptr;
    }
  } else {
    position = ch->events().last_id();  // from the next event on
  }
  if (hub.stopping()) {
    *refusal = refuse(503, "the server is shutting down");
    return nullptr;
  }
  bool per_address = false;
  // Asked for last, so that a request refused above never takes a place.
  std::optional<ClientSlot> slot = hub.admit(address, &per_address);
  if (!slot) {
    *refusal = per_address ? refuse(503, "too many event clients from this address (at most " +
                                             std::to_string(hub.clients_per_address()) + "); try again later")
                           : refuse(503, "too many event clients (at most " +
                                             std::to_string(hub.options().max_clients) + "); try again later");
    return nullptr;
  }
  return std::unique_ptr<EventStream>(new EventStream{
      std::move(*slot), SseReader(ch->events(), position, heartbeat_interval(), &hub.stopping())});
}

}  // namespace camserver::events
