// Routes of the neutral HTTP layer: a method and a path pattern name a
// handler. Patterns are segment lists: "/api/locations/{loc}/properties" has
// one parameter; a last segment "*" matches any rest of the path (also none).
// A filter (the admission policy) runs before every route.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "message.h"

namespace camhttp {

using Handler = std::function<Reply(const Request&)>;
// Answers in place of the routes (a refusal), or nothing to let the request through.
using Filter = std::function<std::optional<Reply>(const Request&)>;
// The reply for a request no route takes.
using Fallback = std::function<Reply(const Request&)>;

class Router {
 public:
  // `name` names the handler in failure lines. HEAD requests take GET routes.
  void add(std::string method, std::string pattern, std::string name, Handler handler);
  void set_filter(Filter f) { filter_ = std::move(f); }
  void set_fallback(Fallback f) { fallback_ = std::move(f); }
  // Runs the filter, then the first matching route (with its parameters in
  // req.params), else the fallback. A handler that throws is answered with
  // `on_exception(req, handler name, what)`.
  using ExceptionReply = std::function<Reply(const Request&, const std::string& handler, const std::string& what)>;
  void set_exception_reply(ExceptionReply f) { on_exception_ = std::move(f); }
  // `route`, when given, gets the name of the route that answered ("refused"
  // for the filter, "not_found" without a route), for request counts.
  Reply dispatch(Request req, std::string* route = nullptr) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string name;
    Handler handler;
  };
  static bool match(const Route& r, const std::string& path, std::vector<std::string>* params);
  std::vector<Route> routes_;
  Filter filter_;
  Fallback fallback_;
  ExceptionReply on_exception_;
};

}  // namespace camhttp
