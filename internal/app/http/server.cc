#include "internal/app/http/server.h"

#include "internal/app/http/probes.h"
#include "internal/app/http/scrape_cache.h"
#include "pkg/http/middleware.h"
#include "pkg/version/version.h"

namespace kms::app::endpoint {
namespace {

// The service's routes; /metrics is added last, when served.
constexpr std::string_view kServiceInfoPath = "/service-info";
constexpr std::string_view kPingPath = "/ping";
constexpr std::string_view kMetricsPath = "/metrics";

}  // namespace

HttpServer::HttpServer(const configs::Config& cfg, std::unique_ptr<Engine> engine)
    : cfg_(cfg), engine_(std::move(engine)) {}

absl::Status HttpServer::Listen() {
  // The http TLS settings are deliberately not consulted: this endpoint is plain HTTP only.
  return engine_->Listen(cfg_.HttpAddress());
}

absl::Status HttpServer::Serve() { return engine_->Serve(); }

absl::Status HttpServer::Start(const std::function<void()>& on_listening) {
  if (absl::Status s = Listen(); !s.ok()) return s;
  if (on_listening) on_listening();
  return Serve();
}

std::string HttpServer::Addr() const { return engine_->Addr(); }

void HttpServer::Stop() { engine_->Stop(); }

void HttpServer::Drain() { engine_->Drain(); }

absl::StatusOr<std::unique_ptr<HttpServer>> NewHttpServer(const configs::Config& cfg) {
  return NewHttpServer(cfg, HttpServerOptions{});
}

Router NewRouter(const configs::Config& cfg, HttpServerOptions options) {
  Router router;
  router.Use(kms::http::PanicRecover([](Context& c) {
    return c.JSON(500, ErrorMessage{500, "Internal Server Error"});
  }));
  router.SetNotFoundHandler([](Context& c) {
    return c.JSON(404, ErrorMessage{404, "Method not found"});
  });
  router.Add("GET", std::string(kServiceInfoPath), [&cfg](Context& c) {
    // Built per request: the reply always reflects the configuration as it is.
    return c.JSON(200, ServiceInfoBody{version::NewServiceInfo(cfg.service_version)});
  });
  router.Add("GET", std::string(kPingPath), [&cfg](Context& c) {
    // An instance without an identifier answers no probe as its own.
    if (!cfg.service_node_id.empty() && c.QueryParam("service_node_id") == cfg.service_node_id) {
      c.response().SetHeader("Content-Type", kms::http::kMimeApplicationJson);
      return c.NoContent(204);
    }
    return c.JSON(400, kPingMismatch);
  });
  if (cfg.http.health_probes) AddProbeRoutes(router, std::move(options.ready));
  if (options.metrics) {
    auto cache =
        std::make_shared<ScrapeCache>(std::move(options.metrics), options.metrics_cache_interval);
    router.Add("GET", std::string(kMetricsPath), [cache = std::move(cache)](Context& c) {
      return c.Blob(200, kMetricsContentType, *cache->Get());
    });
  }
  if (options.reply_observer) router.SetReplyObserver(std::move(options.reply_observer));
  for (Route& r : options.extra_routes) {
    router.Add(std::move(r.method), std::move(r.path), std::move(r.handler));
  }
  return router;
}

std::vector<std::string> RoutePaths(bool metrics, bool health_probes) {
  // Read off a router built for the purpose: its handlers never run, so the configuration they
  // would read need not outlive it.
  configs::Config cfg;
  cfg.http.health_probes = health_probes;
  HttpServerOptions options;
  if (metrics) options.metrics = [] { return std::string(); };
  return NewRouter(cfg, std::move(options)).Paths();
}

absl::StatusOr<std::unique_ptr<HttpServer>> NewHttpServer(const configs::Config& cfg,
                                                          HttpServerOptions options) {
  const int output_fd = options.output_fd;
  const int threads = options.threads;
  ConnectionPolicy connections = std::move(options.connections);
  return std::make_unique<HttpServer>(
      cfg, std::make_unique<Engine>(NewRouter(cfg, std::move(options)), output_fd, threads,
                                    std::move(connections)));
}

}  // namespace kms::app::endpoint
