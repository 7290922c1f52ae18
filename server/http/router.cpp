/*
 * Matches requests against the routes in the order they were added, so an earlier pattern wins
 * over a later one. add() splits a pattern once; dispatch() runs the filter, tries each route
 * through match() and ends at the fallback or a bare 404. Exceptions from the filter, a handler or
 * the fallback become a reply here.
 */
#include "router.h"

#include <exception>

namespace camhttp {

namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  // "/a/b" gives "a", "b"; "/" gives one empty segment; "/a/" gives "a" and "", so it does not
  // match the pattern "/a".
  std::size_t pos = path.empty() || path.front() != '/' ? 0 : 1;
  for (;;) {
    std::size_t next = path.find('/', pos);
    parts.push_back(path.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return parts;
}

bool is_param(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void Router::add(std::string method, std::string pattern, std::string name, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(name), std::move(handler)});
}

bool Router::match(const Route& r, const std::string& path, std::vector<std::string>* params) {
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string> parts = split_path(path);
  params->clear();
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& seg = r.segments[i];
    if (seg == "*" && i + 1 == r.segments.size()) return true;
    if (i >= parts.size()) return false;
    if (is_param(seg)) {
      if (parts[i].empty()) return false;
      params->push_back(parts[i]);
    } else if (seg != parts[i]) {
      return false;
    }
  }
  return parts.size() == r.segments.size();
}

Reply Router::dispatch(Request req, std::string* route) const {
  const std::string* handler_name = nullptr;
  std::string ignored;
  if (!route) route = &ignored;
  *route = "not_found";
  try {
    if (filter_) {
      if (std::optional<Reply> refused = filter_(req)) {
        *route = "refused";
        return std::move(*refused);
      }
    }
    // Only the lookup uses GET: req.method stays "HEAD" for the handler.
    const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
    for (const Route& r : routes_) {
      if (r.method != method || !match(r, req.path, &req.params)) continue;
      handler_name = &r.name;
      *route = r.name;
      return r.handler(req);
    }
    // A route that failed halfway may have left parameters behind; the fallback must not see them.
    req.params.clear();
    if (fallback_) return fallback_(req);
    Reply none;
    none.status = 404;
    return none;
  } catch (const std::exception& e) {
    if (on_exception_) return on_exception_(req, handler_name ? *handler_name : "routing", e.what());
  } catch (...) {
    if (on_exception_) return on_exception_(req, handler_name ? *handler_name : "routing", "unknown exception");
  }
  Reply failed;
  failed.status = 500;
  return failed;
}

}  // namespace camhttp
