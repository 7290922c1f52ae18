#include "api.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http_policy.h"
#include "png_encode.h"
#include "property_json.h"
#include "varox/camera_server.h"
#include "varox/clock.h"
#include "varox/printing.h"

using nlohmann::json;

namespace camserver {

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kWorkers = 8;
// Image requests with `after` wait at most this long (process clock, and
// never longer in real time), and at most this many wait at once, so that
// waiting requests never take every worker.
constexpr std::int64_t kImageWaitMs = 2000;
constexpr int kMaxImageWaits = kWorkers / 2;
constexpr std::int64_t kWaitSliceRealMs = 50;  // stop() is noticed within one slice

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

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& msg) {
  reply_json(res, status, json{{"error", msg}});
}

bool is_write(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool is_api_path(const std::string& path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

}  // namespace

struct ApiServer::Impl {
  httplib::Server http;
  std::unique_ptr<HostPolicy> policy;
  std::mutex refuse_mx;
  std::string refuse_reason;  // writes refused while not empty
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> stopping{false};   // ends waiting image requests
  std::atomic<int> image_waits{0};     // image requests waiting now
};

ApiServer::ApiServer(varox::Server& server, ApiOptions options)
    : srv_(server), opt_(std::move(options)), impl_(std::make_unique<Impl>()) {}

ApiServer::~ApiServer() { stop(); }

void ApiServer::refuse_writes(const std::string& reason) {
  std::lock_guard<std::mutex> lk(impl_->refuse_mx);
  impl_->refuse_reason = reason.empty() ? "writes are refused" : reason;
}

bool ApiServer::bind(std::string* error) {
  auto& http = impl_->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_payload_max_length(kMaxBody);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_timeout(1);

  if (opt_.port == 0) {
    port_ = http.bind_to_any_port(opt_.bind);
    if (port_ <= 0) {
      *error = "cannot listen on " + opt_.bind + " (any port)";
      return false;
    }
  } else {
    if (!http.bind_to_port(opt_.bind, opt_.port)) {
      *error = "cannot listen on " + opt_.bind + ":" + std::to_string(opt_.port) + " (address in use or not available)";
      return false;
    }
    port_ = opt_.port;
  }
  impl_->policy = std::make_unique<HostPolicy>(opt_.bind, port_);

  // ---- admission: Host, Origin, token, shutdown ----
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!impl_->policy->accepts_host(req.get_header_value("Host"))) {
      reply_error(res, 403, "Host header not accepted: this server answers only to its own address");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!is_write(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_header("Origin") && !impl_->policy->accepts_origin(req.get_header_value("Origin"))) {
      reply_error(res, 403, "cross-origin write refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!opt_.token.empty() && !secret_equals(bearer_token(req.get_header_value("Authorization")), opt_.token)) {
      res.set_header("WWW-Authenticate", "Bearer");
      reply_error(res, 401, "a valid access token is required for writes");
      return httplib::Server::HandlerResponse::Handled;
    }
    {
      std::lock_guard<std::mutex> lk(impl_->refuse_mx);
      if (!impl_->refuse_reason.empty()) {
        reply_error(res, 503, impl_->refuse_reason);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    varox::printftostderr("camserver", "request %s %s failed: %s", req.method.c_str(), req.path.c_str(), what.c_str());
    reply_error(res, 500, "internal error");
  });

  http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string msg = res.status == 404 ? "not found: " + req.path
                                        : "request failed (HTTP " + std::to_string(res.status) + ")";
    if (is_api_path(req.path) || res.status != 404)
      reply_error(res, res.status, msg);
    else
      res.set_content(msg + "\n", "text/plain");
  });

  // ---- API ----
  http.Get("/api/locations", [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (EqFct* l : srv_.locations()) {
      varox::LocationRef ref = srv_.acquire(l->name());
      if (!ref) continue;
      list.push_back({{"name", ref->name()}, {"fct_code", ref->fct_code()}, {"online", ref->g_sts.online()}});
    }
    reply_json(res, 200, list);
  });

  // Properties are reached only through with_property()/with_properties():
  // a location may delete properties it created (the speed tables of a
  // camera at shutdown) at any time, and waits until no request uses them.
  http.Get(R"(/api/locations/([^/]+)/properties)", [this](const httplib::Request& req, httplib::Response& res) {
    varox::LocationRef ref = srv_.acquire(req.matches[1].str());
    if (!ref) return reply_error(res, 404, "no location " + req.matches[1].str());
    json list = json::array();
    ref->with_properties([&](const std::vector<D_fct*>& all) {
      for (D_fct* p : all) list.push_back(property_to_json(*p));
    });
    reply_json(res, 200, list);
  });

  http.Get(R"(/api/locations/([^/]+)/properties/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    varox::LocationRef ref = srv_.acquire(req.matches[1].str());
    if (!ref) return reply_error(res, 404, "no location " + req.matches[1].str());
    json j;
    if (!ref->with_property(req.matches[2].str(), [&](D_fct& p) { j = property_to_json(p); }))
      return reply_error(res, 404, ref->name() + " has no property " + req.matches[2].str());
    reply_json(res, 200, j);
  });

  http.Put(R"(/api/locations/([^/]+)/properties/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    varox::LocationRef ref = srv_.acquire(req.matches[1].str());
    if (!ref) return reply_error(res, 404, "no location " + req.matches[1].str());
    const std::string name = req.matches[2].str();
    if (!ref->with_property(name, [](D_fct&) {}))
      return reply_error(res, 404, ref->name() + " has no property " + name);
    std::string ctype = req.get_header_value("Content-Type");
    if (ctype.rfind("application/json", 0) != 0)
      return reply_error(res, 415, "the request body must be JSON (Content-Type: application/json)");
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return reply_error(res, 400, "the request body is not valid JSON");
    }
    if (!body.is_object() || !body.contains("value"))
      return reply_error(res, 400, "the request body must be an object {\"value\": ...}");

    // The property may have gone since the check above: then 404 as well.
    int status = 404;
    json reply = json{{"error", ref->name() + " has no property " + name}};
    ref->with_property(name, [&](D_fct& p) {
      EqData in, out;
      ValueError verr;
      if (!request_from_json(p, body["value"], &in, &verr)) {
        status = verr.http_status;
        reply = json{{"error", verr.message}};
        return;
      }
      EqAdr adr;
      adr.location = ref->name();
      adr.property = p.name();
      adr.client = "api@" + req.remote_addr + ":" + std::to_string(req.remote_port);
      p.set_logging(true);  // every accepted client write gets its change-log line
      {
        varox::RequestScope scope(&adr);
        p.set(&adr, &in, &out, ref.get());
      }
      if (out.error()) {
        std::string text = out.error_text().empty() ? get_error_string(out.error()) : out.error_text();
        status = http_status_for(out.error());
        reply = json{{"error", p.name() + ": " + text}};
        return;
      }
      status = 200;
      reply = property_to_json(p);
    });
    reply_json(res, status, reply);
  });

  http.Get(R"(/api/locations/([^/]+)/image)", [this](const httplib::Request& req, httplib::Response& res) {
    varox::LocationRef ref = srv_.acquire(req.matches[1].str());
    if (!ref) return reply_error(res, 404, "no location " + req.matches[1].str());
    bcam_base* cam = ref.camera();
    if (!cam) return reply_error(res, 404, ref->name() + " is not a camera location");
    std::string format = req.has_param("format") ? req.get_param_value("format") : "png";
    if (format != "png" && format != "raw") return reply_error(res, 400, "format must be png or raw");
    std::uint64_t after = 0;
    const bool waits = req.has_param("after");
    if (waits && !parse_seq(req.get_param_value("after"), &after))
      return reply_error(res, 400, "after must be the publication number (X-Seq) of an image");
    varox::LatestImage img = cam->latest_image();
    if (waits && img.seq == after) {
      // Nothing newer than the client's image: wait for the next publication.
      bool newer = false;
      if (impl_->image_waits.fetch_add(1) < kMaxImageWaits) {
        // In slices of real time, so that stop() ends the wait soon.
        const double scale = varox::clock::scale();
        const double real_total_ms = static_cast<double>(kImageWaitMs) / (scale > 1.0 ? scale : 1.0);
        for (double waited = 0; !newer && waited < real_total_ms && !impl_->stopping; waited += kWaitSliceRealMs) {
          const double slice = std::min<double>(kWaitSliceRealMs, real_total_ms - waited);
          const auto clock_ms = static_cast<std::int64_t>(std::ceil(slice * scale));
          newer = cam->wait_for_image_after(after, clock_ms > 0 ? clock_ms : 1, &img);
        }
      }
      impl_->image_waits.fetch_sub(1);
      if (!newer) {
        res.status = 204;
        res.set_header("X-Seq", std::to_string(cam->latest_image_seq()));
        res.set_header("Cache-Control", "no-store");
        return;
      }
    }
    if (img.seq == 0 || img.width <= 0 || img.height <= 0 ||
        img.pixels.size() < static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height))
      return reply_error(res, 503, ref->name() + " has not published an image yet");
    res.set_header("X-Seq", std::to_string(img.seq));
    res.set_header("X-Width", std::to_string(img.width));
    res.set_header("X-Height", std::to_string(img.height));
    res.set_header("X-Frame", std::to_string(img.frame));
    res.set_header("X-Event", std::to_string(img.event));
    res.set_header("Cache-Control", "no-store");
    std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
    if (format == "raw") {
      std::string body(n * 2, '\0');
      for (std::size_t i = 0; i < n; ++i) {
        body[2 * i] = static_cast<char>(img.pixels[i] & 0xff);
        body[2 * i + 1] = static_cast<char>(img.pixels[i] >> 8);
      }
      res.set_content(std::move(body), "application/octet-stream");
      return;
    }
    std::string err;
    std::string png = encode_png16(img.pixels.data(), img.width, img.height, &err);
    if (png.empty()) return reply_error(res, 500, err);
    res.set_content(std::move(png), "image/png");
  });

  http.Post(R"(/api/locations/([^/]+)/trigger)", [this](const httplib::Request& req, httplib::Response& res) {
    varox::LocationRef ref = srv_.acquire(req.matches[1].str());
    if (!ref) return reply_error(res, 404, "no location " + req.matches[1].str());
    if (!ref.camera()) return reply_error(res, 404, ref->name() + " is not a camera location");
    if (!opt_.fire_trigger)
      return reply_error(res, 501, "software triggers are available only with the camera simulator");
    opt_.fire_trigger();
    varox::printftostderr(ref->name(), "trigger fired by api@%s:%d", req.remote_addr.c_str(), req.remote_port);
    reply_json(res, 200, json{{"triggered", ref->name()}});
  });

  // ---- web page ----
  http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (is_api_path(req.path)) return reply_error(res, 404, "not found: " + req.path);
    if (opt_.web_dir.empty()) {
      res.status = 404;
      res.set_content("no web page configured (web_dir)\n", "text/plain");
      return;
    }
    auto file = resolve_static_path(opt_.web_dir, req.path);
    if (!file) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(ss.str(), content_type_for(*file));
  });

  return true;
}

void ApiServer::start() {
  if (thread_.joinable()) return;
  impl_->loop_ended = false;
  impl_->stopping = false;
  thread_ = std::thread([this] {
    if (!impl_->http.listen_after_bind()) varox::printftostderr("camserver", "the HTTP server stopped unexpectedly");
    impl_->loop_ended = true;
  });
  // stop() only takes effect once the server loop runs.
  while (!impl_->http.is_running() && !impl_->loop_ended)
    varox::clock::sleep_us(static_cast<std::int64_t>(200 * varox::clock::scale()));
}

void ApiServer::stop() {
  if (!thread_.joinable()) return;
  impl_->stopping = true;
  impl_->http.stop();
  thread_.join();
}

}  // namespace camserver
