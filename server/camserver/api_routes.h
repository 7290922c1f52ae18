// The HTTP API as routes over the service: each route is a named handler of
// a few lines that reads the request, asks the service, and shapes the reply.
#pragma once

#include <filesystem>

#include "router.h"
#include "service.h"

namespace camserver {

class ImageWaiter;

struct RouteOptions {
  std::filesystem::path web_dir;  // empty: no web page
  ImageWaiter* image_waiter = nullptr;  // null: image requests with `after` do not wait
  int png_level = 1;                    // zlib level of PNG images (0-9)
};

// Adds the API routes, the web page and the reply for paths no route takes.
void add_api_routes(camhttp::Router& router, Service& service, RouteOptions options);

// The failure of a handler that threw: one log line (the client's text made
// safe), 500 "internal error".
camhttp::Reply internal_error_reply(const camhttp::Request& req, const std::string& handler, const std::string& what);

}  // namespace camserver
