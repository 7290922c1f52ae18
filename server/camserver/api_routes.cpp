/*
 * Turns HTTP requests into calls on the service and its answers into replies. add_api_routes binds
 * each method and path to a handler, which checks the client's text first and answers 400 or 415
 * itself, and otherwise leaves the decision to the service. An image request that has to wait is
 * handed to the image waiter through a deferred reply, so its handler returns at once. Paths
 * outside the API go to the web page's files, and a handler that throws ends in
 * internal_error_reply.
 */
#include "api_routes.h"

#include <algorithm>
#include <cstdint>

#include "api_replies.h"
#include "http_policy.h"
#include "image_replies.h"
#include "image_waiter.h"
#include "static_files.h"
#include "text.h"
#include "varox/printing.h"

using camhttp::Reply;
using camhttp::Request;
using nlohmann::json;

namespace camserver {

namespace {

Reply text_reply(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = text;
  return r;
}

// A publication number as a client sends it: decimal digits only.
bool parse_seq(const std::string& text, std::uint64_t* out) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so longer text is refused
  // unread.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a last digit of 5
    // gives a limit equal to v and passes, while 6 lowers the limit by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

Client api_client(const Request& req) { return Client{"api", req.peer_address + ":" + std::to_string(req.peer_port)}; }

// ---- handlers ----

Reply get_locations(Service& s, const Request&) { return answer_reply(s.locations()); }

Reply get_server(Service& s, const Request&) { return answer_reply(Answer::with(s.server_state().json())); }

Reply get_properties(Service& s, const Request& req) { return answer_reply(s.properties(req.params[0])); }

Reply get_property(Service& s, const Request& req) { return answer_reply(s.property(req.params[0], req.params[1])); }

// ?after=N (the "last" of an earlier reply) and ?fields=sum,centroid_x.
Reply get_statistics(Service& s, const Request& req) {
  // Without the parameter the service gets 0; text that is present but not a number is refused
  // instead of being taken as 0.
  std::uint64_t after = 0;
  if (req.has_query("after") && !parse_seq(req.query_value("after"), &after))
    return error_reply(400, "after must be the number of a statistics update");
  std::vector<std::string> fields;
  std::string list = req.has_query("fields") ? req.query_value("fields") : "";
  // Splits at commas and drops empty parts: "sum,,x" gives sum and x. For the last part find
  // returns npos, which min cuts to the length of the list, and start then moves past the end and
  // stops the loop.
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (end > start) fields.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return answer_reply(s.statistics(req.params[0], after, fields));
}

Reply put_property(Service& s, const Request& req) {
  // The location and the property are looked up before the body is read.
  if (Answer found = s.property(req.params[0], req.params[1]); !found.ok()) return answer_reply(found);
  if (!camhttp::media_type_is(req.header("Content-Type"), "application/json"))
    return error_reply(415, "the request body must be JSON (Content-Type: application/json)");
  // With exceptions turned off, bad JSON comes back as a discarded value, so the client gets a 400
  // and not the 500 of a handler that threw.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return error_reply(400, "the request body is not valid JSON");
  // Only the key must be present; a null value passes here and is left for the service to judge.
  if (!body.is_object() || !body.contains("value"))
    return error_reply(400, "the request body must be an object {\"value\": ...}");
  return answer_reply(s.write(req.params[0], req.params[1], body["value"], api_client(req)));
}

// Several properties at once: {"NAME": value, ...}, applied together.
Reply patch_properties(Service& s, const Request& req) {
  if (!camhttp::media_type_is(req.header("Content-Type"), "application/json"))
    return error_reply(415, "the request body must be JSON (Content-Type: application/json)");
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return error_reply(400, "the request body is not valid JSON");
  // Unlike in put_property, the shape of the body is not checked here: any valid JSON, even an
  // array, goes to write_many.
  return answer_reply(s.write_many(req.params[0], body, api_client(req)));
}

// The newest image; with `after`, the first image other than that
// publication, waited for by the image waiter (no thread of the transport
// waits) for at most the wait, else 204.
Reply get_image(Service& s, const RouteOptions& opt, const Request& req) {
  const auto format = parse_image_format(req.has_query("format") ? req.query_value("format") : "png");
  if (!format) return error_reply(400, "format must be png, png8 or raw");
  std::optional<std::uint64_t> after;
  if (req.has_query("after")) {
    std::uint64_t seq = 0;
    if (!parse_seq(req.query_value("after"), &seq))
      return error_reply(400, "after must be the publication number (X-Seq) of an image");
    after = seq;
  }
  const int level = opt.png_level;
  FrameAnswer now = s.frame(req.params[0]);
  // Waits only while the client already has the newest image. With after=7, a newest image 7
  // waits, but 8 or 3 is answered at once, since any other number counts as new. No frame counts
  // as 0, so after=0 waits for the first image of a location that is unavailable; other refusals
  // are not waited on.
  const bool waits = after && opt.image_waiter && (now.ok() || now.status == Status::unavailable) &&
                     (now.frame ? now.frame->seq : 0) == *after;
  if (!waits) {
    if (!now.ok()) return error_reply(http_status(now.status), now.error);
    return image_reply(std::move(now.frame), *format, level, true);
  }
  Reply r;
  // The lambda runs after this function has returned, so it captures copies and not references to
  // the locals. The image waiter is held as a plain pointer and must outlive the deferred reply.
  r.defer = [w = opt.image_waiter, loc = req.params[0], seq = *after, f = *format, level](camhttp::Completion done) {
    w->wait(loc, seq, [done, f, level](const FrameAnswer& newer, std::uint64_t latest) {
      if (!newer.ok()) return done(error_reply(http_status(newer.status), newer.error));
      // An ok answer without a frame means the wait ended with no other image; latest goes into
      // that reply.
      if (!newer.frame) return done(no_newer_image_reply(latest));
      done(image_reply(newer.frame, f, level, true));
    });
  };
  return r;
}

Reply post_trigger(Service& s, const Request& req) { return answer_reply(s.trigger(req.params[0], api_client(req))); }

Reply get_web_file(StaticFiles* files, const Request& req) {
  // The catch-all route also receives GET requests for unknown API paths; these get a JSON error,
  // not a page or plain text.
  if (is_api_path(req.path)) return error_reply(404, "not found: " + req.path);
  if (!files) return text_reply(404, "no web page configured (web_dir)\n");
  return files->reply(req.path);
}

// Answers what no route takes, in the form the client expects: JSON under the API, plain text
// elsewhere.
Reply not_found(const Request& req) {
  std::string msg = "not found: " + req.path;
  return is_api_path(req.path) ? error_reply(404, msg) : text_reply(404, msg + "\n");
}

}  // namespace

// The handlers keep a reference to service, so it must outlive the router; options are copied into
// the image route.
void add_api_routes(camhttp::Router& router, Service& service, RouteOptions options) {
  using H = Reply (*)(Service&, const Request&);
  struct Row {
    const char* method;
    const char* pattern;
    const char* name;
    H handler;
  };
  // Handlers that need only the service and the request share one signature and fit in this table.
  // The image and web file routes need more and are added separately below.
  static constexpr Row kRoutes[] = {
      {"GET", "/api/server", "get_server", get_server},
      {"GET", "/api/locations", "get_locations", get_locations},
      {"GET", "/api/locations/{loc}/properties", "get_properties", get_properties},
      {"GET", "/api/locations/{loc}/properties/{prop}", "get_property", get_property},
      {"PUT", "/api/locations/{loc}/properties/{prop}", "put_property", put_property},
      {"PATCH", "/api/locations/{loc}/properties", "patch_properties", patch_properties},
      {"POST", "/api/locations/{loc}/trigger", "post_trigger", post_trigger},
      {"GET", "/api/locations/{loc}/statistics", "get_statistics", get_statistics},
  };
  for (const Row& r : kRoutes)
    router.add(r.method, r.pattern, r.name, [&service, h = r.handler](const Request& req) { return h(service, req); });
  router.add("GET", "/api/locations/{loc}/image", "get_image",
             [&service, options](const Request& req) { return get_image(service, options, req); });
  // The pointer is shared so that copies of the handler use one StaticFiles; it stays null without
  // a web_dir, which get_web_file answers with 404.
  std::shared_ptr<StaticFiles> files;
  if (!options.web_dir.empty()) files = std::make_shared<StaticFiles>(options.web_dir);
  // Added after the API routes because its pattern matches any GET path and would otherwise take
  // their requests.
  router.add("GET", "/*", "get_web_file", [files](const Request& req) { return get_web_file(files.get(), req); });
  router.set_fallback(not_found);
  router.set_exception_reply(internal_error_reply);
}

// The details go to the log only; the client learns no more than "internal error". The exception
// text is made safe as well, since it may quote the request.
Reply internal_error_reply(const Request& req, const std::string& handler, const std::string& what) {
  varox::printftostderr("camserver", "request %s %s failed in %s: %s", log_safe(req.method).c_str(),
                        log_safe(req.path).c_str(), handler.c_str(), log_safe(what).c_str());
  return error_reply(500, "internal error");
}

}  // namespace camserver
