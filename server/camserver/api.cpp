#include "api.h"

#include "admission.h"
#include "api_replies.h"
#include "history.h"
#include "image_waiter.h"
#include "api_routes.h"
#include "event_routes.h"
#include "metrics.h"
#include "transport.h"
#include "router.h"
#include "service.h"

namespace camserver {

namespace {

// Image requests with `after` wait at most this long. HTTP clients wait
// through the image waiter (no thread each); front ends that wait in the
// service itself do so at most this many at once.
constexpr int kWorkers = 8;
// Given both to the service and to the image waiter, so the two ways of waiting share one limit.
constexpr std::int64_t kImageWaitMs = 2000;

ServiceOptions service_options(const ApiOptions& opt) {
  ServiceOptions s;
  s.fire_trigger = opt.fire_trigger;
  s.image_wait_ms = kImageWaitMs;
  // With 8 workers this allows 4 waits at once.
  s.max_image_waits = kWorkers / 2;
  return s;
}

camhttp::TransportOptions transport_options(const ApiOptions& opt) {
  camhttp::TransportOptions t;
  t.max_connections = opt.max_connections;
  t.max_connections_per_address = opt.max_connections_per_address;
  return t;
}

}  // namespace

struct ApiServer::Impl {
  varox::Server& srv;  // first: the members below are made from it
  Service service;
  camhttp::Router router;
  std::unique_ptr<Admission> admission;
  events::Hub hub;
  ImageWaiter image_waiter;
  HistoryRecorder history;
  HttpCounts http_counts;
  CounterTotals totals;
  varox::LineCounter missing_triggers{kMissingTriggerLine};
  camhttp::Transport transport;
  Impl(varox::Server& server, const ApiOptions& opt)
      : srv(server),
        service(srv, service_options(opt)),
        hub(srv, service, opt.events),
        image_waiter(service, kImageWaitMs),
        history(srv, service, HistoryOptions{opt.history_period_ms}),
        transport(
            [this](const camhttp::Request& req) {
              std::string route;
              camhttp::Reply reply = router.dispatch(req, &route);
              return http_counts.count(route, std::move(reply));
            },
            transport_options(opt)) {}

  camhttp::Reply metrics(const camhttp::Request&) const {
    camhttp::Reply r;
    r.content_type = kMetricsContentType;
    r.body = metrics_text(service, MetricSources{&http_counts, &totals, hub.open_clients(), &missing_triggers});
    return r;
  }

  camhttp::Reply history_reply(const camhttp::Request& req) const {
    // The optional keeps a missing `after` apart from one that is present but empty.
    std::optional<std::string> after;
    if (req.has_query("after")) after = req.query_value("after");
    HistoryRecorder::Reply r = history.history(req.params[0], after);
    return json_reply(r.status, r.body);
  }
};

// Impl is built from opt_, not from the parameter, which has been moved from by then. This relies
// on opt_ being declared before impl_.
ApiServer::ApiServer(varox::Server& server, ApiOptions options)
    : opt_(std::move(options)), impl_(std::make_unique<Impl>(server, opt_)) {}

// An explicit stop() followed by destruction runs the sequence twice, so the stop() of each part
// has to allow a repeated call.
ApiServer::~ApiServer() { stop(); }

Service& ApiServer::service() { return impl_->service; }

void ApiServer::refuse_writes(const std::string& reason) { impl_->service.refuse_writes(reason); }

bool ApiServer::bind(std::string* error) {
  port_ = impl_->transport.bind(opt_.bind, opt_.port, error);
  if (port_ <= 0) return false;
  // The Host names accepted depend on the bound port.
  impl_->admission = std::make_unique<Admission>(HostPolicy(opt_.bind, port_), opt_.token, impl_->service);
  // The filter holds a plain pointer to the admission, which Impl owns along with the router.
  impl_->router.set_filter([a = impl_->admission.get()](const camhttp::Request& req) { return a->check(req); });
  events::add_event_routes(impl_->router, impl_->hub);  // before the web page's catch-all
  impl_->router.add("GET", "/metrics", "get_metrics",
                    [impl = impl_.get()](const camhttp::Request& req) { return impl->metrics(req); });
  impl_->router.add("GET", "/api/locations/{loc}/history", "history",
                    [impl = impl_.get()](const camhttp::Request& req) { return impl->history_reply(req); });
  // Registered last because it ends with the catch-all route for web files.
  add_api_routes(impl_->router, impl_->service, RouteOptions{opt_.web_dir, &impl_->image_waiter, opt_.png_level});
  return true;
}

// The locations are in the server's table by now: each gets its channel.
void ApiServer::start() {
  impl_->totals.follow(impl_->srv, counter_properties());
  impl_->hub.start();
  impl_->history.start();
  impl_->transport.start();
}

void ApiServer::stop() {
  impl_->hub.stop();  // ends the event streams
  impl_->history.stop();
  impl_->totals.stop();
  impl_->image_waiter.stop();
  impl_->service.stop();
  impl_->transport.stop();
}

}  // namespace camserver
