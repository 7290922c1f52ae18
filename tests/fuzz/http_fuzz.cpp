// HTTP requests through the API's routes and admission, as the transport
// hands them over: the input is "METHOD TARGET", then header lines
// "Name: value", an empty line and the body. Every request is answered with
// an HTTP status (never an exception), and a JSON reply is valid UTF-8 JSON.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "admission.h"
#include "api_routes.h"
#include "fuzz_check.h"
#include "fuzz_location.h"
#include "router.h"
#include "service.h"
#include "varox/camera_server.h"
#include "varox/printing.h"
#include "wire.h"

namespace {

using fuzz::require;

// One server with the fuzz location, its service and the routes, for the
// whole run (as camserver has them).
struct Api {
  fuzz::FuzzLocation location;
  camserver::Service service{varox::Server::instance()};
  camserver::Admission admission{camserver::HostPolicy("127.0.0.1", 8080), "secret", service};
  camhttp::Router router;
  Api() {
    location.set_name("CAM1");
    varox::Server::instance().add_location(&location);
    router.set_filter([this](const camhttp::Request& r) { return admission.check(r); });
    router.set_exception_reply(camserver::internal_error_reply);
    camserver::RouteOptions options;
    options.web_dir = FUZZ_WEB_DIR;  // the page's files: paths from clients reach the file system
    camserver::add_api_routes(router, service, options);
  }
};

Api& api() {
  static Api* a = new Api();  // never destroyed: the server's table keeps the location
  return *a;
}

std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// False when the input is no request the transport would pass on.
bool parse_request(std::string_view in, camhttp::Request* req) {
  const std::string_view first = take_line(in);
  const std::size_t sp = first.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  req->method = std::string(first.substr(0, sp));
  if (!camhttp::parse_target(first.substr(sp + 1), &req->path, &req->query)) return false;
  for (std::string_view line = take_line(in); !line.empty(); line = take_line(in)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req->headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  req->body = std::string(in);
  req->peer_address = "127.0.0.1";
  req->peer_port = 40000;
  return true;
}

}  // namespace

int fuzz_http_one(const unsigned char* data, std::size_t size) {
  static varox::LineCapture quiet;  // refusals and change lines are expected
  quiet.clear();
  camhttp::Request req;
  if (!parse_request(std::string_view(reinterpret_cast<const char*>(data), size), &req)) return 0;
  const std::string shown = req.method + " " + req.path;
  camhttp::Reply reply;
  try {
    reply = api().router.dispatch(req);
    if (reply.offload) reply = reply.offload();
  } catch (const std::exception& e) {
    fuzz::finding("an exception left the routes", shown + ": " + e.what());
  }
  require(reply.status >= 100 && reply.status <= 599, "a reply without an HTTP status", shown);
  if (reply.content_type.rfind("application/json", 0) == 0 && !reply.stream && !reply.push && !reply.defer) {
    const std::string_view body = reply.body_bytes();
    require(nlohmann::json::accept(body), "a JSON reply that is not JSON", shown + "\n" + std::string(body));
  }
  return 0;
}
