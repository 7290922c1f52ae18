// The event and log routes of a location, independent of the HTTP transport:
//   GET /api/locations/{loc}/events    text/event-stream (Last-Event-ID resumes)
//   GET /api/locations/{loc}/log?after=SEQ
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub.h"
#include "sse.h"

namespace camserver::events {

struct RouteReply {
  int status = 200;
  nlohmann::json body;  // the JSON reply (an {"error": ...} object when refused)
};

// Lines the location printed after number `after` (absent: every line held),
// at most `max` of them: {"lines": [...], "last": N, "missed": M}.
RouteReply log_lines(Hub& hub, std::string_view location, const std::optional<std::string>& after,
                     std::size_t max = 1000);

// An open event stream: the client's place and its reader.
struct EventStream {
  ClientSlot slot;
  SseReader reader;
};

// Opens a stream for a client, or refuses it (404 unknown location, 400 a
// Last-Event-ID that is not a number, 503 too many clients, too many from
// this address, or stopping).
// Without Last-Event-ID the stream starts with the next event.
// `address` is the client's: one address gets at most its share of the slots.
std::unique_ptr<EventStream> open_events(Hub& hub, std::string_view location,
                                         const std::optional<std::string>& last_event_id, RouteReply* refusal,
                                         const std::string& address = {});

// Heartbeat comments keep proxies from closing a quiet stream: every 15 s of
// clock time, at most every 15 s and at least every 0.2 s of real time.
std::chrono::microseconds heartbeat_interval();

}  // namespace camserver::events
