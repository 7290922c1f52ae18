#include "event_routes.h"

#include <memory>
#include <optional>

#include "api_replies.h"
#include "fanout.h"
#include "routes.h"

namespace camserver::events {

namespace {

std::optional<std::string> optional_header(const camhttp::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.header(name);
}

camhttp::Reply get_log(Hub& hub, const camhttp::Request& req) {
  std::optional<std::string> after;
  if (req.has_query("after")) after = req.query_value("after");
  RouteReply r = log_lines(hub, req.params[0], after);
  return json_reply(r.status, r.body);
}

camhttp::Reply event_stream_head() {
  camhttp::Reply r;
  r.content_type = "text/event-stream";
  r.set_header("Cache-Control", "no-store");
  r.set_header("X-Accel-Buffering", "no");  // proxies pass events on at once
  return r;
}

// HEAD: the stream's head, without a stream (and without a client slot).
camhttp::Reply head_events(Hub& hub, const camhttp::Request& req) {
  if (!hub.channel(req.params[0])) return json_reply(404, nlohmann::json{{"error", "no location " + req.params[0]}});
  camhttp::Reply r = event_stream_head();
  r.push = [](std::shared_ptr<camhttp::PushSink> sink) { sink->close(); };
  return r;
}

// The transport's pushed reply as the fan-out's sink.
class PushedEvents final : public EventSink {
 public:
  explicit PushedEvents(std::shared_ptr<camhttp::PushSink> sink) : sink_(std::move(sink)) {}
  bool write(std::string_view text) override { return sink_->write(text); }
  bool open() const override { return sink_->open(); }
  void close() override { sink_->close(); }
  std::size_t pending_bytes() const override { return sink_->pending_bytes(); }

 private:
  std::shared_ptr<camhttp::PushSink> sink_;
};

camhttp::Reply get_events(Hub& hub, const camhttp::Request& req) {
  if (req.method == "HEAD") return head_events(hub, req);
  RouteReply refusal;
  std::shared_ptr<EventStream> stream =
      open_events(hub, req.params[0], optional_header(req, "Last-Event-ID"), &refusal, req.peer_address);
  if (!stream) return json_reply(refusal.status, refusal.body);
  camhttp::Reply r = event_stream_head();
  // No thread waits for the client: the location's fan-out writes to it.
  r.push = [&hub, location = req.params[0], stream](std::shared_ptr<camhttp::PushSink> sink) {
    hub.attach(location, stream, std::make_shared<PushedEvents>(std::move(sink)));
  };
  return r;
}

}  // namespace

void add_event_routes(camhttp::Router& router, Hub& hub) {
  // Both handlers keep a reference to the hub, so it must outlive the router.
  router.add("GET", "/api/locations/{loc}/events", "events",
             [&hub](const camhttp::Request& req) { return get_events(hub, req); });
  router.add("GET", "/api/locations/{loc}/log", "log", [&hub](const camhttp::Request& req) { return get_log(hub, req); });
}

}  // namespace camserver::events
