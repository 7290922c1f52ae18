// Routing of the neutral HTTP layer and the API's answer to a handler that
// throws: path parameters, HEAD as GET, the filter in front, the fallback,
// and no exception leaving dispatch.

#include <gtest/gtest.h>

#include <stdexcept>

#include "api_routes.h"
#include "router.h"
#include "varox/printing.h"

using camhttp::Reply;
using camhttp::Request;
using camhttp::Router;

namespace {

Request request(const std::string& method, const std::string& path) {
  Request r;
  r.method = method;
  r.path = path;
  return r;
}

Reply named(const std::string& body) {
  Reply r;
  r.body = body;
  return r;
}

// The body of a reply starts with a tag of the handler that made it, followed by what it was
// handed, so comparing bodies alone shows which route was chosen and with which parameters.
TEST(Router, MatchesSegmentsAndHandsOverTheParameters) {
  Router router;
  router.add("GET", "/api/locations/{loc}/properties/{prop}", "one",
             [](const Request& q) { return named("one " + q.params[0] + " " + q.params[1]); });
  router.add("GET", "/api/locations/{loc}/properties", "all", [](const Request& q) { return named("all " + q.params[0]); });
  router.add("PUT", "/api/locations/{loc}/properties/{prop}", "put", [](const Request&) { return named("put"); });
  // The catch-all is registered for GET only: an unmatched GET lands here, while an unmatched PUT
  // or DELETE goes on to the fallback, as the last two cases check.
  router.add("GET", "/*", "web", [](const Request& q) { return named("web " + q.path); });
  router.set_fallback([](const Request& q) {
    Reply r = named("none " + q.method);
    r.status = 404;
    return r;
  });
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/api/locations/CAM1/properties/HBIN", "one CAM1 HBIN"},
      {"HEAD", "/api/locations/CAM1/properties", "all CAM1"},
      {"PUT", "/api/locations/CAM1/properties/HBIN", "put"},
      {"GET", "/api/locations//properties", "web /api/locations//properties"},  // empty parameter: no match
      {"GET", "/api/locations/CAM1/properties/HBIN/x", "web /api/locations/CAM1/properties/HBIN/x"},
      {"GET", "/", "web /"},
      {"PUT", "/api/locations/CAM1/properties", "none PUT"},
      {"DELETE", "/api/locations/CAM1/properties/HBIN", "none DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(router.dispatch(request(c.method, c.path)).body, c.body);
  }
}

TEST(Router, TheFilterAnswersFirst) {
  Router router;
  // Counts runs of the handler, so the test can tell a request stopped by the filter from one
  // whose reply was merely replaced.
  int ran = 0;
  router.add("GET", "/x", "x", [&](const Request&) {
    ++ran;
    return named("x");
  });
  // An empty optional lets the request go on to its route; a Reply ends it here.
  router.set_filter([](const Request& q) -> std::optional<Reply> {
    if (q.header("Host") == "ok") return std::nullopt;
    Reply r = named("refused");
    r.status = 403;
    return r;
  });
  // No header is set yet, so the first dispatch must end in the filter and leave `ran` at 0; only
  // the second one reaches the handler.
  Request q = request("GET", "/x");
  EXPECT_EQ(router.dispatch(q).status, 403);
  q.headers.emplace("host", "ok");  // header names without regard to case
  EXPECT_EQ(router.dispatch(q).body, "x");
  EXPECT_EQ(ran, 1);
}

// A throwing handler (or filter) becomes a 500 with one log line in which
// the client's bytes are escaped.
TEST(Router, ExceptionsBecomeAnInternalErrorWithOneSafeLine) {
  Router router;
  router.add("GET", "/api/{x}", "boom", [](const Request&) -> Reply { throw std::runtime_error("bad\nthing"); });
  router.set_exception_reply(camserver::internal_error_reply);
  // Must exist before the dispatch, since it collects the lines printed while the handler fails.
  varox::LineCapture lines;
  // The path holds a raw 0xFF byte and a real line break; both still count as part of the one
  // segment that {x} matches.
  Reply r = router.dispatch(request("GET", "/api/\xff\ninjected"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error"})");
  ASSERT_EQ(lines.texts().size(), 1u);
  // "boom" is the label given to add(), not part of the path. The exception's own text is escaped
  // too, so its line break shows as \x0A and the entry stays one line.
  EXPECT_EQ(lines.texts()[0], "request GET /api/\\xFF\\x0Ainjected failed in boom: bad\\x0Athing");

  // An int is not a std::exception and has no what(), and it comes from the filter, before a
  // handler runs; the answer must be a 500 all the same.
  router.set_filter([](const Request&) -> std::optional<Reply> { throw 42; });
  EXPECT_EQ(router.dispatch(request("GET", "/api/y")).status, 500);
}

}  // namespace
