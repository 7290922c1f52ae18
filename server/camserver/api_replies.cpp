/*
 * Builds the HTTP replies that handlers share and maps service answers onto them: a good answer
 * becomes its value with 200, any other becomes an error body with the matching status.
 */
#include "api_replies.h"

namespace camserver {

camhttp::Reply json_reply(int status, const nlohmann::json& body) {
  camhttp::Reply r;
  r.status = status;
  r.set_header("Cache-Control", "no-store");
  r.content_type = "application/json";
  // The indent of -1 gives compact output on one line. The replace handler matters because dump()
  // would otherwise throw on invalid UTF-8.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

camhttp::Reply error_reply(int status, const std::string& message) {
  return json_reply(status, nlohmann::json{{"error", message}});
}

int http_status(Status s) {
  switch (s) {
    case Status::ok: return 200;
    case Status::not_found: return 404;
    case Status::invalid: return 400;
    case Status::forbidden: return 403;
    case Status::conflict: return 409;
    case Status::unavailable: return 503;
    case Status::not_implemented: return 501;
    case Status::internal: return 500;
  }
  // Reached only by a value outside the enumerators listed above.
  return 500;
}

camhttp::Reply answer_reply(const Answer& a) {
  return a.ok() ? json_reply(200, a.value) : error_reply(http_status(a.status), a.error);
}

// The slash keeps other names out: "/api" and "/api/x" match, "/apix" does not.
bool is_api_path(const std::string& path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

bool is_write_method(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace camserver
