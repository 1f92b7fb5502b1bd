#include "pkg/http/router.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/http/http_error.h"
#include "pkg/http/testing/console.h"
#include "pkg/http/testing/probe_router.h"

namespace kms::http {
namespace {

using ::testing::HasSubstr;

constexpr char kJson[] = "application/json; charset=UTF-8";

// A router with a service endpoint's shape and no socket (panic recovery, a JSON not-found
// handler) and a few routes of the test's own, one of which fails in each way a handler can.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Add("GET", "/a", [](Context& c) { return c.Blob(200, "text/plain", "get a"); });
    router_.Add("PUT", "/a", [](Context& c) { return c.Blob(201, "text/plain", "put a"); });
    router_.Add("GET", "/q",
                [](Context& c) { return c.Blob(200, "text/plain", c.QueryParam("x")); });
    router_.Add("GET", "/throw",
                [](Context&) -> absl::Status { throw std::runtime_error("boom"); });
    router_.Add("GET", "/busy", [](Context&) { return NewHttpError(503); });
    router_.Add("GET", "/internal", [](Context&) { return absl::InternalError("secret"); });
  }
  Response Handle(std::string method, std::string path, std::string query = "") {
    Context c(method, path, query, logger_);
    router_.Handle(c);
    return c.response();
  }

  testing::Console console_;
  FrameworkLogger logger_{console_.write_fd()};
  Router router_ = testing::ProbeRouter();
};

TEST_F(RouterTest, MethodAndExactPath) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string query;
    int status;
    std::string content_type;
    std::string body;
    std::string allow;
  };
  const std::string not_found = "{\"code\":404,\"message\":\"Method not found\"}\n";
  const std::string not_allowed = "{\"message\":\"Method Not Allowed\"}\n";
  const std::vector<Case> cases = {
      {"get", "GET", "/a", "", 200, "text/plain", "get a", ""},
      {"second method on a path", "PUT", "/a", "", 201, "text/plain", "put a", ""},
      {"query reaches the handler", "GET", "/q", "x=1&x=2", 200, "text/plain", "1", ""},
      {"other method", "POST", "/a", "", 405, kJson, not_allowed, "GET, PUT"},
      {"method is case-sensitive", "get", "/a", "", 405, kJson, not_allowed, "GET, PUT"},
      {"405 pretty", "DELETE", "/a", "pretty", 405, kJson,
       "{\n  \"message\": \"Method Not Allowed\"\n}\n", "GET, PUT"},
      {"head gets the status alone", "HEAD", "/a", "", 405, "", "", "GET, PUT"},
      {"unknown path", "GET", "/b", "", 404, kJson, not_found, ""},
      {"trailing slash is another path", "GET", "/a/", "", 404, kJson, not_found, ""},
      {"path is case-sensitive", "GET", "/A", "", 404, kJson, not_found, ""},
      {"unknown path, any method", "POST", "/b", "", 404, kJson, not_found, ""},
      {"error with a status", "GET", "/busy", "", 503, kJson,
       "{\"message\":\"Service Unavailable\"}\n", ""},
      {"other errors are 500 without their text", "GET", "/internal", "", 500, kJson,
       "{\"message\":\"Internal Server Error\"}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = Handle(c.method, c.path, c.query);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r.Header("Allow"), c.allow);
  }
  EXPECT_EQ(console_.Read(), "") << "no route or error handler writes on the console";
}

TEST_F(RouterTest, PanicBecomes500AndOneReport) {
  const Response r = Handle("GET", "/throw");
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(r.Header("Content-Type"), kJson);
  EXPECT_EQ(r.body(), "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  const std::string console = console_.Read();
  EXPECT_THAT(console, HasSubstr("\"message\":\"[PANIC RECOVER] boom "));
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  // The router goes on answering.
  EXPECT_EQ(Handle("GET", "/a").status(), 200);
}

// The middleware chain wraps every handler the router picks, in the order added, including the
// not-found and method-not-allowed handlers; routes added after a middleware are wrapped too.
TEST(RouterChainTest, MiddlewareWrapsEveryHandler) {
  std::vector<std::string> seen;
  const auto tag = [&seen](std::string name) {
    return [&seen, name](HandlerFunc next) -> HandlerFunc {
      return [&seen, name, next](Context& c) {
        seen.push_back(name + " " + std::string(c.method()) + " " + c.path());
        return next(c);
      };
    };
  };
  FrameworkLogger logger(-1);
  Router router;
  router.Use(tag("outer"));
  router.Use(tag("inner"));
  router.Add("GET", "/a", [&seen](Context& c) {
    seen.push_back("handler");
    return c.NoContent(204);
  });
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/a"}, {"POST", "/a"}, {"GET", "/none"}}) {
    Context c(method, path, "", logger);
    router.Handle(c);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"outer GET /a", "inner GET /a", "handler", "outer POST /a",
                                      "inner POST /a", "outer GET /none", "inner GET /none"}));
}

// Paths lists each routing path once, in the order first added, whatever its methods; the
// not-found handler and middleware add none.
TEST(RouterPathsTest, EachPathOnceInTheOrderAdded) {
  Router router;
  router.Use([](HandlerFunc next) { return next; });
  router.SetNotFoundHandler([](Context& c) { return c.NoContent(404); });
  EXPECT_EQ(router.Paths(), std::vector<std::string>{});
  const HandlerFunc ok = [](Context& c) { return c.NoContent(204); };
  router.Add("GET", "/b", ok);
  router.Add("GET", "/a", ok);
  router.Add("PUT", "/b", ok);
  router.Add("GET", "/b", ok);  // replaces the first handler, adds no path
  EXPECT_EQ(router.Paths(), (std::vector<std::string>{"/b", "/a"}));
}

// The reply observer is told the route that answered by its place in Paths(), also when its path
// has no handler for the method (405), and kNoRoute for a path without a route (404).
TEST(RouterPathsTest, RepliesAreObservedByRouteId) {
  Router router;
  const HandlerFunc ok = [](Context& c) { return c.NoContent(204); };
  router.Add("GET", "/b", ok);
  router.Add("GET", "/a", ok);
  std::vector<std::pair<RouteId, int>> seen;
  router.SetReplyObserver([&seen](RouteId route, int status) { seen.emplace_back(route, status); });
  testing::Console console;
  FrameworkLogger logger(console.write_fd());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/a"}, {"GET", "/b"}, {"POST", "/a"}, {"GET", "/none"}}) {
    Context c(method, path, "", logger);
    router.Handle(c);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<RouteId, int>>{{1, 204}, {0, 204}, {1, 405}, {kNoRoute, 404}}));
}

}  // namespace
}  // namespace kms::http
