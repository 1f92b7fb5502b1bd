// The service's plain-HTTP endpoint: `GET /service-info` reports the running version and stand,
// `GET /ping` is the instance probe the registry's health check calls, and with
// http.healthProbes `GET /healthz` and `GET /readyz` answer orchestrators' probes (probes.h).
// Every other route gets a fixed JSON error body, and an exception inside a handler becomes a
// 500 reply.
//
// Ownership and threads: the App builds one HttpServer from the configuration and runs Start on a
// serving thread of its own for the life of the process. The HttpServer keeps a reference to the
// Config (which must outlive it and is only read) and owns its engine: router, listener, event
// loop threads and connections. Handlers keep no state between requests.
#ifndef KMS_INTERNAL_APP_HTTP_SERVER_H_
#define KMS_INTERNAL_APP_HTTP_SERVER_H_

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "internal/app/http/reply_bodies.h"
#include "pkg/http/engine.h"
#include "pkg/http/router.h"

namespace kms::app::endpoint {

// The framework's names this endpoint's interface is made of.
using ::kms::http::ConnectionPolicy;
using ::kms::http::Context;
using ::kms::http::Engine;
using ::kms::http::ReplyObserver;
using ::kms::http::Route;
using ::kms::http::Router;

// The text of the 400 reply of /ping (sent as a JSON string).
inline constexpr std::string_view kPingMismatch =
    "service_node_id is not equal to executed one in this instance";

// Settings that production leaves at their defaults.
struct HttpServerOptions {
  // Where the start line, panic reports and HTTP-layer diagnostics go (not owned).
  int output_fd = STDOUT_FILENO;
  // Threads running the event loop, the one calling Start included.
  int threads = 2;
  // Routes added after the service's own, for tests and tools only; the service never sets any.
  std::vector<Route> extra_routes;
  // When set, GET /metrics answers 200 with what it returns, as the Prometheus text exposition
  // format; when not, /metrics has no route (404 like any unknown path). Called on the event
  // loop threads, one at a time, at most once per metrics_cache_interval: scrapes in between
  // get the last text again.
  std::function<std::string()> metrics;
  std::chrono::milliseconds metrics_cache_interval{std::chrono::seconds(1)};
  // With http.healthProbes: whether GET /readyz answers 200 (true) or 503 (see probes.h).
  // Called on the event loop threads for every /readyz request; unset counts as always ready.
  std::function<bool()> ready;
  // When set, told the route and status of every reply a handler makes (see ReplyObserver).
  ReplyObserver reply_observer;
  // Deadlines, the connection limit and the request-memory budget of the connections, and who
  // is told of the connections the endpoint ends on its own (see ConnectionPolicy).
  ConnectionPolicy connections;
};

// The content type of the metrics reply (Prometheus text exposition format 0.0.4).
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class HttpServer {
 public:
  // Use NewHttpServer.
  HttpServer(const configs::Config& cfg, std::unique_ptr<Engine> engine);

  // Opens the listener on "http.host:http.port", prints "⇨ http server started on ADDR" and
  // serves until the listener fails. Returns only with an error: at once if the listener cannot
  // be opened (e.g. "listen tcp 127.0.0.1:8080: bind: address already in use"), later if
  // accepting fails for good. `on_listening`, when given, is called on this thread once the
  // listener is open, before serving. Call once.
  absl::Status Start(const std::function<void()>& on_listening = nullptr);

  // Start in two steps, for callers that need the bound address before serving (tests, tools).
  // Listen opens the listener and prints the start line.
  absl::Status Listen();
  // Blocks serving; returns the listener's final error, or OK after Stop.
  absl::Status Serve();
  // The bound address after Listen ("[::]:41234" for a wildcard host), else empty.
  std::string Addr() const;
  // Makes Serve return; any thread. The App's destructor calls it.
  void Stop();
  // Makes Serve return OK once its connections are done (Engine::Drain); returns at once.
  void Drain();

 private:
  const configs::Config& cfg_;
  std::unique_ptr<Engine> engine_;
};

// The endpoint's router for `cfg` (kept by reference; must outlive it): panic recovery, the
// not-found reply and the service's routes, then what `options` adds (/metrics, the reply
// observer, extra routes). What a HttpServer serves, for callers that drive requests without a
// socket.
Router NewRouter(const configs::Config& cfg, HttpServerOptions options = {});

// The routing paths of NewRouter by route id, with /healthz and /readyz when `health_probes`
// (http.healthProbes) and /metrics when `metrics` (that is, when HttpServerOptions::metrics will
// be set), extra routes left out: the labels by which replies are counted, read off a router
// NewRouter makes, so the counters can be made before the endpoint.
std::vector<std::string> RoutePaths(bool metrics, bool health_probes = false);

// Builds the endpoint for `cfg` (kept by reference; must outlive the server). Never fails; the
// status exists for the caller's uniform start-up chain.
absl::StatusOr<std::unique_ptr<HttpServer>> NewHttpServer(const configs::Config& cfg);
// The same with explicit options.
absl::StatusOr<std::unique_ptr<HttpServer>> NewHttpServer(const configs::Config& cfg,
                                                          HttpServerOptions options);

}  // namespace kms::app::endpoint

#endif  // KMS_INTERNAL_APP_HTTP_SERVER_H_
