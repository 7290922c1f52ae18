/*
 * Decides, before any handler runs, whether a request may proceed: the first failing test supplies
 * the reply, and an empty optional lets the request through. Tests that concern every request come
 * first, and reads leave after them. Writes go on to the origin, the token and finally the
 * service's own refusal.
 */
#include "admission.h"

#include "api_replies.h"
#include "service.h"
#include "text.h"

namespace camserver {

namespace {

// The path and the query as decoded: a client's bytes that would reach
// replies and log lines.
bool request_text_ok(const camhttp::Request& req) {
  if (!printable_text(req.path)) return false;
  for (const auto& [k, v] : req.query)
    if (!printable_text(k) || !printable_text(v)) return false;
  return true;
}

// API clients get the usual JSON error; other paths get plain text.
camhttp::Reply bad_text_reply(const camhttp::Request& req) {
  const char* msg = "the request path or query is not valid UTF-8 text";
  if (is_api_path(req.path)) return error_reply(400, msg);
  camhttp::Reply r;
  r.status = 400;
  r.content_type = "text/plain";
  r.body = std::string(msg) + "\n";
  return r;
}

}  // namespace

Admission::Admission(HostPolicy policy, std::string token, const Service& service)
    : policy_(std::move(policy)), token_(std::move(token)), service_(service) {}

std::optional<camhttp::Reply> Admission::check(const camhttp::Request& req) const {
  if (!request_text_ok(req)) return bad_text_reply(req);
  if (!policy_.accepts_host(req.header("Host")))
    return error_reply(403, "Host header not accepted: this server answers only to its own address");
  if (!is_write_method(req.method)) return std::nullopt;
  // A request without an Origin header is not refused here; it still has to pass the token test
  // below.
  if (req.has_header("Origin") && !policy_.accepts_origin(req.header("Origin")))
    return error_reply(403, "cross-origin write refused");
  if (!token_.empty() && !secret_equals(bearer_token(req.header("Authorization")), token_)) {
    camhttp::Reply r = error_reply(401, "a valid access token is required for writes");
    r.set_header("WWW-Authenticate", "Bearer");
    return r;
  }
  // Asked last, so the reason for refusing writes reaches only clients that passed the tests
  // above.
  if (std::string reason = service_.write_refusal(); !reason.empty()) return error_reply(503, reason);
  return std::nullopt;
}

}  // namespace camserver
