#include "api_routes.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "api_replies.h"
#include "http_policy.h"
#include "png_encode.h"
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
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

Client api_client(const Request& req) { return Client{"api", req.peer_address + ":" + std::to_string(req.peer_port)}; }

std::string little_endian_16(const std::vector<std::uint16_t>& pixels, std::size_t n) {
  std::string body(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    body[2 * i] = static_cast<char>(pixels[i] & 0xff);
    body[2 * i + 1] = static_cast<char>(pixels[i] >> 8);
  }
  return body;
}

Reply image_reply(const varox::LatestImage& img, const std::string& format) {
  Reply r;
  r.set_header("X-Seq", std::to_string(img.seq));
  r.set_header("X-Width", std::to_string(img.width));
  r.set_header("X-Height", std::to_string(img.height));
  r.set_header("X-Frame", std::to_string(img.frame));
  r.set_header("X-Event", std::to_string(img.event));
  r.set_header("Cache-Control", "no-store");
  const std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  if (format == "raw") {
    r.content_type = "application/octet-stream";
    r.body = little_endian_16(img.pixels, n);
    return r;
  }
  std::string err;
  r.body = encode_png16(img.pixels.data(), img.width, img.height, &err);
  if (r.body.empty()) return error_reply(500, err);
  r.content_type = "image/png";
  return r;
}

// ---- handlers ----

Reply get_locations(Service& s, const Request&) { return answer_reply(s.locations()); }

Reply get_properties(Service& s, const Request& req) { return answer_reply(s.properties(req.params[0])); }

Reply get_property(Service& s, const Request& req) { return answer_reply(s.property(req.params[0], req.params[1])); }

Reply put_property(Service& s, const Request& req) {
  // The location and the property are looked up before the body is read.
  if (Answer found = s.property(req.params[0], req.params[1]); !found.ok()) return answer_reply(found);
  if (req.header("Content-Type").rfind("application/json", 0) != 0)
    return error_reply(415, "the request body must be JSON (Content-Type: application/json)");
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return error_reply(400, "the request body is not valid JSON");
  if (!body.is_object() || !body.contains("value"))
    return error_reply(400, "the request body must be an object {\"value\": ...}");
  return answer_reply(s.write(req.params[0], req.params[1], body["value"], api_client(req)));
}

Reply image_answer_reply(Service& s, const std::string& location, std::optional<std::uint64_t> after,
                         const std::string& format);

Reply get_image(Service& s, const Request& req) {
  const std::string format = req.has_query("format") ? req.query_value("format") : "png";
  if (format != "png" && format != "raw") return error_reply(400, "format must be png or raw");
  std::optional<std::uint64_t> after;
  if (req.has_query("after")) {
    std::uint64_t seq = 0;
    if (!parse_seq(req.query_value("after"), &seq))
      return error_reply(400, "after must be the publication number (X-Seq) of an image");
    after = seq;
    // Waiting for the next image takes a thread of the offload pool, never
    // the transport's event loop.
    Reply r;
    r.offload = [&s, loc = req.params[0], after, format] { return image_answer_reply(s, loc, after, format); };
    return r;
  }
  return image_answer_reply(s, req.params[0], after, format);
}

Reply image_answer_reply(Service& s, const std::string& location, std::optional<std::uint64_t> after,
                         const std::string& format) {
  ImageAnswer a = s.image(location, after);
  if (!a.ok()) return error_reply(http_status(a.status), a.error);
  if (a.none_newer) {
    Reply r;
    r.status = 204;
    r.set_header("X-Seq", std::to_string(a.latest_seq));
    r.set_header("Cache-Control", "no-store");
    return r;
  }
  return image_reply(a.image, format);
}

Reply post_trigger(Service& s, const Request& req) { return answer_reply(s.trigger(req.params[0], api_client(req))); }

Reply get_web_file(const std::filesystem::path& web_dir, const Request& req) {
  if (is_api_path(req.path)) return error_reply(404, "not found: " + req.path);
  if (web_dir.empty()) return text_reply(404, "no web page configured (web_dir)\n");
  auto file = resolve_static_path(web_dir, req.path);
  if (!file) return text_reply(404, "not found\n");
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in) return text_reply(404, "not found\n");
  Reply r;
  r.set_header("Cache-Control", "no-cache");
  r.set_header("X-Content-Type-Options", "nosniff");
  r.content_type = content_type_for(*file);
  r.body = ss.str();
  return r;
}

Reply not_found(const Request& req) {
  std::string msg = "not found: " + req.path;
  return is_api_path(req.path) ? error_reply(404, msg) : text_reply(404, msg + "\n");
}

}  // namespace

void add_api_routes(camhttp::Router& router, Service& service, RouteOptions options) {
  using H = Reply (*)(Service&, const Request&);
  struct Row {
    const char* method;
    const char* pattern;
    const char* name;
    H handler;
  };
  static constexpr Row kRoutes[] = {
      {"GET", "/api/locations", "get_locations", get_locations},
      {"GET", "/api/locations/{loc}/properties", "get_properties", get_properties},
      {"GET", "/api/locations/{loc}/properties/{prop}", "get_property", get_property},
      {"PUT", "/api/locations/{loc}/properties/{prop}", "put_property", put_property},
      {"GET", "/api/locations/{loc}/image", "get_image", get_image},
      {"POST", "/api/locations/{loc}/trigger", "post_trigger", post_trigger},
  };
  for (const Row& r : kRoutes)
    router.add(r.method, r.pattern, r.name, [&service, h = r.handler](const Request& req) { return h(service, req); });
  router.add("GET", "/*", "get_web_file",
             [dir = std::move(options.web_dir)](const Request& req) { return get_web_file(dir, req); });
  router.set_fallback(not_found);
  router.set_exception_reply(internal_error_reply);
}

Reply internal_error_reply(const Request& req, const std::string& handler, const std::string& what) {
  varox::printftostderr("camserver", "request %s %s failed in %s: %s", log_safe(req.method).c_str(),
                        log_safe(req.path).c_str(), handler.c_str(), log_safe(what).c_str());
  return error_reply(500, "internal error");
}

Reply transport_error_reply(const Request& req, int status) {
  if (status == 404) return not_found(req);
  return error_reply(status, "request failed (HTTP " + std::to_string(status) + ")");
}

}  // namespace camserver
