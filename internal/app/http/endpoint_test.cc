// The service's replies, each route and error body with its exact status, headers and bytes,
// and its panic reports: the endpoint's router driven from memory through the framework's
// connection protocol, as a socket would drive it. What needs a socket is in server_test.cc.
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/app/http/server.h"
#include "nlohmann/json.hpp"
#include "pkg/http/framework_logger.h"
#include "pkg/http/middleware.h"
#include "pkg/http/testing/console.h"
#include "pkg/http/testing/memory_connection.h"

namespace kms::app::endpoint {
namespace {

using ::kms::http::FrameworkLogger;
using ::kms::http::kPanicStackBytes;
using ::kms::http::testing::MemoryConnection;
using ::kms::http::testing::Reply;
using ::testing::StartsWith;

// Instance identifier the test configuration carries; ping cases send it exactly, percent-encoded
// or case-changed, to show that only an exact match answers 204.
constexpr char kNodeId[] = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
// The same identifier with its letters upper-cased; ping answers it with 400, so the comparison is
// case-sensitive.
constexpr char kNodeIdUpper[] = "6F1C2D3E-4B5A-4C6D-8E7F-0123456789AB";
// Content type every JSON reply is expected to carry, including the empty 204 ping replies and the
// error bodies.
constexpr char kJson[] = "application/json; charset=UTF-8";

// Sets only the node id and the version; the default "1.2.3" is what kServiceInfoBody expects,
// reported as Major 1, Minor 2, Patch 3 with stand "prod".
configs::Config TestConfig(std::string version = "1.2.3") {
  configs::Config cfg;
  cfg.service_node_id = kNodeId;
  cfg.service_version = std::move(version);
  return cfg;
}

// Encodes every byte, not only reserved ones; for example "6f" becomes "%36%66". A match on the
// encoded form therefore shows the query value is decoded before comparison.
std::string PercentEncodeAll(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("%{:02X}", c);
  return out;
}

// A ping mismatch answers with a bare JSON string plus newline, not an object.
const std::string kMismatchBody =
    "\"service_node_id is not equal to executed one in this instance\"\n";
// The 404 body carries a numeric code field, which the 405 body below does not.
const std::string kNotFoundBody = "{\"code\":404,\"message\":\"Method not found\"}\n";
const std::string kNotAllowedBody = "{\"message\":\"Method Not Allowed\"}\n";
// Compact service-info body for version "1.2.3"; the literal is split inside the value only for
// line length.
const std::string kServiceInfoBody =
    "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},\"rawVersion\":\"1.2."
    "3\"}"
    "\n";
// The same reply indented by two spaces, chosen by any query key named "pretty".
const std::string kServiceInfoPretty =
    "{\n  \"stand\": \"prod\",\n  \"version\": {\n    \"Major\": 1,\n    \"Minor\": 2,\n"
    "    \"Patch\": 3\n  },\n  \"rawVersion\": \"1.2.3\"\n}\n";

// Handlers that fail, added to the service's routes only for these tests.
std::vector<Route> FailingRoutes() {
  // One failure mode per route: a std::exception, a thrown int, a thrown std::string, a throw
  // after the reply was written, and a returned error status. Exceptions must become 500 plus one
  // report line; the returned error must produce no report.
  return {
      {"GET", "/throw", [](Context&) -> absl::Status { throw std::runtime_error("boom <1>"); }},
      {"GET", "/throw-int", [](Context&) -> absl::Status { throw 42; }},
      {"GET", "/throw-string", [](Context&) -> absl::Status { throw std::string("plain text"); }},
      {"GET", "/throw-after-write",
       [](Context& c) -> absl::Status {
         (void)c.Blob(202, "text/plain", "partial");
         // Blob has already committed 202 and "partial" here, so the recover path can append its
         // body but cannot change the status or content type.
         throw std::logic_error("late");
       }},
      {"GET", "/error", [](Context&) { return absl::InternalError("secret internal detail"); }},
  };
}

// One console line kept both parsed and raw. The default nlohmann::json object sorts its keys, so
// member order can only be checked on the raw text.
struct PanicReport {
  nlohmann::json json;
  std::string raw;
};

PanicReport ParseReport(const std::string& line) {
  PanicReport r;
  r.raw = line;
  // Without exceptions, a malformed line parses to a discarded value, so it fails the is_object
  // assertion instead of throwing out of the test.
  r.json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  return r;
}

// The service's router (with the failing routes added) and its console.
class EndpointTest : public ::testing::Test {
 protected:
  // Every connection shares the fixture's router and logger, so panic reports from any connection
  // land on console_.
  MemoryConnection Connect() { return MemoryConnection(router_, logger_); }

  // Members initialise in declaration order: cfg_ before router_, which is built from it, and
  // console_ before logger_, which writes to console_'s descriptor.
  const configs::Config cfg_ = TestConfig();
  kms::http::testing::Console console_;
  FrameworkLogger logger_{console_.write_fd()};
  // An immediately invoked lambda lets router_ stay const while still being built with options
  // that add the failing routes.
  const Router router_ = [this] {
    HttpServerOptions options;
    options.extra_routes = FailingRoutes();
    return NewRouter(cfg_, std::move(options));
  }();
};

// Every reply the endpoint gives, with its exact status, content type and body.
TEST_F(EndpointTest, ReplyTable) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
  };
  const std::string id = kNodeId;
  // Notable expectations: pretty depends only on the key being present, so "pretty=false" still
  // indents. Ping reads the first of repeated keys, and "+" decodes to a blank that breaks the
  // match. Paths match exactly, with no trailing slash, no decoded escape and no case folding.
  // HEAD replies never carry a body.
  const std::vector<Case> cases = {
      {"service info", "GET", "/service-info", 200, kJson, kServiceInfoBody},
      {"service info pretty", "GET", "/service-info?pretty", 200, kJson, kServiceInfoPretty},
      {"service info pretty with value", "GET", "/service-info?x=1&pretty=false", 200, kJson,
       kServiceInfoPretty},
      {"pretty key is case-sensitive", "GET", "/service-info?Pretty", 200, kJson, kServiceInfoBody},
      {"ping match", "GET", "/ping?service_node_id=" + id, 204, kJson, ""},
      {"ping match, later duplicate ignored", "GET",
       "/ping?service_node_id=" + id + "&service_node_id=x", 204, kJson, ""},
      {"ping match percent-encoded", "GET", "/ping?service_node_id=" + PercentEncodeAll(id), 204,
       kJson, ""},
      {"ping match with pretty", "GET", "/ping?pretty&service_node_id=" + id, 204, kJson, ""},
      {"ping missing", "GET", "/ping", 400, kJson, kMismatchBody},
      {"ping empty", "GET", "/ping?service_node_id=", 400, kJson, kMismatchBody},
      {"ping other case", "GET", "/ping?service_node_id=" + std::string(kNodeIdUpper), 400, kJson,
       kMismatchBody},
      {"ping first value counts", "GET", "/ping?service_node_id=x&service_node_id=" + id, 400,
       kJson, kMismatchBody},
      {"ping pretty string unchanged", "GET", "/ping?pretty", 400, kJson, kMismatchBody},
      {"ping trailing blank", "GET", "/ping?service_node_id=" + id + "+", 400, kJson,
       kMismatchBody},
      {"ping key in other case", "GET", "/ping?SERVICE_NODE_ID=" + id, 400, kJson, kMismatchBody},
      {"ping pair with semicolon dropped", "GET", "/ping?service_node_id=" + id + ";x", 400, kJson,
       kMismatchBody},
      {"ping absolute-form target", "GET", "http://127.0.0.1/ping?service_node_id=" + id, 204,
       kJson, ""},
      {"ping trailing slash", "GET", "/ping/?service_node_id=" + id, 404, kJson, kNotFoundBody},
      {"ping escaped letter", "GET", "/p%69ng?service_node_id=" + id, 404, kJson, kNotFoundBody},
      {"ping upper-case path", "GET", "/PING", 404, kJson, kNotFoundBody},
      {"root", "GET", "/", 404, kJson, kNotFoundBody},
      {"nowhere", "GET", "/nowhere", 404, kJson, kNotFoundBody},
      {"post nowhere", "POST", "/nowhere", 404, kJson, kNotFoundBody},
      {"delete nowhere", "DELETE", "/nowhere?x=1", 404, kJson, kNotFoundBody},
      {"asterisk", "OPTIONS", "*", 404, kJson, kNotFoundBody},
      {"nowhere pretty", "GET", "/nowhere?pretty", 404, kJson,
       "{\n  \"code\": 404,\n  \"message\": \"Method not found\"\n}\n"},
      {"post ping", "POST", "/ping", 405, kJson, kNotAllowedBody},
      {"put service info", "PUT", "/service-info", 405, kJson, kNotAllowedBody},
      {"options ping", "OPTIONS", "/ping", 405, kJson, kNotAllowedBody},
      {"lower-case method", "get", "/ping", 405, kJson, kNotAllowedBody},
      {"unknown method", "BREW", "/service-info", 405, kJson, kNotAllowedBody},
      {"post ping pretty", "POST", "/ping?pretty", 405, kJson,
       "{\n  \"message\": \"Method Not Allowed\"\n}\n"},
      {"head service info", "HEAD", "/service-info", 405, "", ""},
      {"head ping", "HEAD", "/ping?service_node_id=" + id, 405, "", ""},
      {"head nowhere", "HEAD", "/nowhere", 404, kJson, ""},
  };
  MemoryConnection conn = Connect();  // one keep-alive connection carries every case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in order on one connection, so a case that ended the connection would break
    // every later case.
    const Reply r = conn.Do(c.method, c.target);
    // If no parseable reply came back, the loop stops here instead of failing every remaining case
    // on a dead connection.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    // Header returns empty for a missing header, so Has is what tells "absent" apart from "present
    // but empty".
    EXPECT_EQ(r.Has("Content-Type"), !c.content_type.empty());
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.Has("Date"));
    EXPECT_FALSE(r.Has("Connection")) << "keep-alive is the HTTP/1.1 default";
    // Each served route registers only GET, so every 405 reply must name exactly that in Allow.
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "GET");
    }
  }
}

// The version text goes out HTML-safe, whatever the configuration holds.
TEST_F(EndpointTest, ServiceInfoEscapesConfiguredVersion) {
  struct Case {
    std::string name;
    std::string version;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty", "",
       R"({"stand":"unknown","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":""})"},
      {"html", "<b>&-dev",
       R"({"stand":"dev","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":"\u003cb\u003e\u0026-dev"})"},
      {"controls and separators", "1.2.3\n\u2028",
       R"({"stand":"unknown","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":"1.2.3\n\u2028"})"},
      {"invalid utf-8", "x\xff-qa",
       R"({"stand":"qa","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":"x\ufffd-qa"})"},
      {"dashed prod2", "v3-1-0-prod2",
       R"({"stand":"prod2","version":{"Major":3,"Minor":1,"Patch":0},"rawVersion":"v3-1-0-prod2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const configs::Config cfg = TestConfig(c.version);
    // The version comes from the config the router is built from, so each case builds its own
    // router instead of using the fixture's.
    const Router router = NewRouter(cfg);
    MemoryConnection conn(router, logger_);
    const Reply r = conn.Do("GET", "/service-info");
    EXPECT_EQ(r.status, 200);
    // The expected bodies omit the newline that every JSON reply ends with.
    EXPECT_EQ(r.body, c.body + "\n");
  }
}

// With an empty configured identifier, neither a missing nor an empty query value may count as a
// match.
TEST_F(EndpointTest, PingWithEmptyInstanceIdentifierNeverMatches) {
  configs::Config cfg = TestConfig();
  cfg.service_node_id.clear();
  const Router router = NewRouter(cfg);
  MemoryConnection conn(router, logger_);
  for (const std::string target : {"/ping", "/ping?service_node_id="}) {
    SCOPED_TRACE(target);
    const Reply r = conn.Do("GET", target);
    // Comparing the status and body as one pair prints both when either differs.
    EXPECT_EQ(std::pair(r.status, r.body), std::pair(400, kMismatchBody));
  }
}

TEST_F(EndpointTest, ExceptionsBecome500AndOneReportLine) {
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string content_type;
    std::string body;
    std::string error;  // the %v of the report
  };
  // A thrown exception's 500 body includes the code field; a returned error's body, tested below,
  // does not.
  const std::string k500 = "{\"code\":500,\"message\":\"Internal Server Error\"}\n";
  // The non-exception value is reported by its type name and a thrown std::string by its text. In
  // the last case the status and content type stay as written, and the 500 body is appended after
  // "partial".
  const std::vector<Case> cases = {
      {"std::exception", "/throw", 500, kJson, k500, "boom <1>"},
      {"pretty", "/throw?pretty", 500, kJson,
       "{\n  \"code\": 500,\n  \"message\": \"Internal Server Error\"\n}\n", "boom <1>"},
      {"non-exception value", "/throw-int", 500, kJson, k500, "exception of type int"},
      {"thrown string", "/throw-string", 500, kJson, k500, "plain text"},
      {"reply already started", "/throw-after-write", 202, "text/plain", "partial" + k500, "late"},
  };
  MemoryConnection conn = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = conn.Do("GET", c.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body, c.body);

    // The logger writes one report line per failing request, so reading right after each request
    // pairs the report with its case.
    const std::string line = console_.Line();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    const PanicReport report = ParseReport(line);
    ASSERT_TRUE(report.json.is_object()) << line;
    std::vector<std::string> keys;
    // Member order as written: parse the raw text's keys in sequence.
    for (const char* k :
         {"\"time\":", "\"level\":", "\"prefix\":", "\"file\":", "\"line\":", "\"message\":"}) {
      keys.push_back(k);
    }
    // Each search starts at the previous key's position, so a key that appears before its
    // predecessor is not found, which enforces the order time, level, prefix, file, line, message.
    size_t at = 0;
    for (const std::string& k : keys) {
      const size_t pos = line.find(k, at);
      ASSERT_NE(pos, std::string::npos) << k;
      at = pos;
    }
    // Exactly six members, so the report has no fields beyond those checked.
    EXPECT_EQ(report.json.size(), 6u);
    EXPECT_EQ(report.json["level"], "-");
    EXPECT_EQ(report.json["prefix"], "http");
    EXPECT_EQ(report.json["file"], "middleware.cc");
    // The line number is sent as a string holding a positive integer, not as a JSON number.
    EXPECT_TRUE(report.json["line"].is_string());
    EXPECT_GT(std::stoi(report.json["line"].get<std::string>()), 0);
    EXPECT_TRUE(report.json["time"].is_string());
    const std::string message = report.json["message"];
    // The message has the form "[PANIC RECOVER] <error> <stack>" followed by a newline.
    const std::string prefix = "[PANIC RECOVER] " + c.error + " ";
    ASSERT_THAT(message, StartsWith(prefix));
    ASSERT_EQ(message.back(), '\n');
    // The stack is the text between the prefix and the final newline. Its size is bounded by
    // kPanicStackBytes.
    const std::string stack = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    EXPECT_LE(stack.size(), kPanicStackBytes);
    EXPECT_THAT(stack, StartsWith("thread "));
  }
  // Nothing else was reported, and the connection and server are still fine.
  EXPECT_EQ(conn.Do("GET", "/service-info").status, 200);
  // An empty read means each thrown case wrote exactly one line and the follow-up success wrote
  // none.
  EXPECT_EQ(console_.Line(), "");
}

TEST_F(EndpointTest, ReturnedErrorsHideTheirText) {
  MemoryConnection conn = Connect();
  // The handler's error text "secret internal detail" must not reach the body; only the status's
  // reason phrase appears.
  const Reply r = conn.Do("GET", "/error");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(console_.Line(), "") << "a returned error is not a panic";
}

// The labels replies are counted by are the routes the endpoint serves, /metrics only when it
// is served.
TEST(RoutePathsTest, AreTheServedRoutes) {
  const configs::Config cfg = TestConfig();
  // RoutePaths must list the served routes in the router's own order, with /metrics only when
  // metrics are served.
  EXPECT_EQ(RoutePaths(/*metrics=*/true),
            (std::vector<std::string>{"/service-info", "/ping", "/metrics"}));
  EXPECT_EQ(RoutePaths(/*metrics=*/false), (std::vector<std::string>{"/service-info", "/ping"}));
  // The list is the router's own, route for route.
  HttpServerOptions with_metrics;
  // A metrics hook, even one returning empty text, is what makes the router serve /metrics.
  with_metrics.metrics = [] { return std::string(); };
  EXPECT_EQ(RoutePaths(/*metrics=*/true), NewRouter(cfg, std::move(with_metrics)).Paths());
  EXPECT_EQ(RoutePaths(/*metrics=*/false), NewRouter(cfg).Paths());
}

// The probes for orchestrators: off, both paths are unknown; on, liveness answers 200 whatever
// readiness says, and readiness follows the hook from one request to the next.
TEST(ProbesTest, HealthzAndReadyz) {
  kms::http::testing::Console console;
  FrameworkLogger logger(console.write_fd());
  const std::string serving = "{\"status\":\"serving\"}\n";
  const std::string not_serving = "{\"status\":\"not_serving\"}\n";

  const configs::Config off = TestConfig();
  // health_probes is left false in this configuration, so both probe paths fall through to the
  // not-found handler.
  const Router without = NewRouter(off);
  MemoryConnection plain(without, logger);
  for (const char* path : {"/healthz", "/readyz"}) {
    const Reply r = plain.Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, kNotFoundBody) << path;
  }

  configs::Config on = TestConfig();
  on.http.health_probes = true;
  // Atomic because the readiness hook reads it during request handling while the test thread
  // stores to it.
  std::atomic<bool> ready{true};
  HttpServerOptions options;
  // The hook captures ready by reference and is called on each readiness request, so the store
  // before each case decides that case's reply.
  options.ready = [&ready] { return ready.load(); };
  const Router with = NewRouter(on, std::move(options));
  MemoryConnection conn(with, logger);
  struct Case {
    std::string name;
    bool ready;
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // Liveness stays 200 while not ready. Readiness answers 503 with "not_serving". The probes
  // accept only GET: POST and HEAD get 405, the latter with no body.
  const std::vector<Case> cases = {
      {"live while serving", true, "GET", "/healthz", 200, serving},
      {"ready while serving", true, "GET", "/readyz", 200, serving},
      {"ready pretty", true, "GET", "/readyz?pretty", 200, "{\n  \"status\": \"serving\"\n}\n"},
      {"still live once stopping", false, "GET", "/healthz", 200, serving},
      {"not ready once stopping", false, "GET", "/readyz", 503, not_serving},
      {"post readyz", false, "POST", "/readyz", 405, kNotAllowedBody},
      {"head healthz", true, "HEAD", "/healthz", 405, ""},
      {"trailing slash", true, "GET", "/readyz/", 404, kNotFoundBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ready.store(c.ready);
    const Reply r = conn.Do(c.method, c.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Only replies with a body are checked for Content-Type; the HEAD 405 reply has neither.
    if (!c.body.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), kJson);
    }
  }
  // Without a hook the endpoint counts as ready.
  const Router unhooked = NewRouter(on);
  MemoryConnection bare(unhooked, logger);
  EXPECT_EQ(bare.Do("GET", "/readyz").status, 200);
  EXPECT_EQ(console.Line(), "") << "no probe reply is a panic";
}

// With the probes on, their paths are counted by their own labels, in the router's order.
TEST(RoutePathsTest, IncludeTheProbesWhenServed) {
  configs::Config cfg = TestConfig();
  cfg.http.health_probes = true;
  // The probe paths sit between /ping and /metrics in the list.
  EXPECT_EQ(
      RoutePaths(/*metrics=*/true, /*health_probes=*/true),
      (std::vector<std::string>{"/service-info", "/ping", "/healthz", "/readyz", "/metrics"}));
  HttpServerOptions with_metrics;
  with_metrics.metrics = [] { return std::string(); };
  EXPECT_EQ(RoutePaths(/*metrics=*/true, /*health_probes=*/true),
            NewRouter(cfg, std::move(with_metrics)).Paths());
  // Without a metrics hook the router serves no /metrics, matching RoutePaths(false, true).
  EXPECT_EQ(RoutePaths(/*metrics=*/false, /*health_probes=*/true), NewRouter(cfg).Paths());
}

}  // namespace
}  // namespace kms::app::endpoint
