#include "internal/app/http/server.h"

#include "internal/app/http/middleware.h"
#include "internal/app/http/scrape_cache.h"
#include "pkg/version/version.h"

namespace kms::app::http {

Server::Server(const configs::Config& cfg, std::unique_ptr<Engine> engine)
    : cfg_(cfg), engine_(std::move(engine)) {}

absl::Status Server::Listen() {
  // The http TLS settings are deliberately not consulted: this endpoint is plain HTTP only.
  return engine_->Listen(cfg_.HTTPAddress());
}

absl::Status Server::Serve() { return engine_->Serve(); }

absl::Status Server::Start(const std::function<void()>& on_listening) {
  if (absl::Status s = Listen(); !s.ok()) return s;
  if (on_listening) on_listening();
  return Serve();
}

std::string Server::Addr() const { return engine_->Addr(); }

void Server::Stop() { engine_->Stop(); }

absl::StatusOr<std::unique_ptr<Server>> NewServer(const configs::Config& cfg) {
  return NewServer(cfg, ServerOptions{});
}

Router NewRouter(const configs::Config& cfg, ServerOptions options) {
  Router router;
  router.Use(PanicRecover);
  router.SetNotFoundHandler([](Context& c) {
    return c.JSON(404, ErrorMessage{404, "Method not found"});
  });
  router.Add("GET", "/service-info", [&cfg](Context& c) {
    // Built per request: the reply always reflects the configuration as it is.
    return c.JSON(200, version::NewServiceInfo(cfg.ServiceVersion));
  });
  router.Add("GET", "/ping", [&cfg](Context& c) {
    // An instance without an identifier answers no probe as its own.
    if (!cfg.ServiceNodeID.empty() && c.QueryParam("service_node_id") == cfg.ServiceNodeID) {
      c.response().SetHeader("Content-Type", kMIMEApplicationJSON);
      return c.NoContent(204);
    }
    return c.JSON(400, kPingMismatch);
  });
  if (options.metrics) {
    auto cache =
        std::make_shared<ScrapeCache>(std::move(options.metrics), options.metrics_cache_interval);
    router.Add("GET", "/metrics", [cache = std::move(cache)](Context& c) {
      return c.Blob(200, kMetricsContentType, *cache->Get());
    });
  }
  if (options.reply_observer) router.SetReplyObserver(std::move(options.reply_observer));
  for (Route& r : options.extra_routes) {
    router.Add(std::move(r.method), std::move(r.path), std::move(r.handler));
  }
  return router;
}

absl::StatusOr<std::unique_ptr<Server>> NewServer(const configs::Config& cfg,
                                                  ServerOptions options) {
  const int output_fd = options.output_fd;
  const int threads = options.threads;
  ConnectionPolicy connections = std::move(options.connections);
  return std::make_unique<Server>(
      cfg, std::make_unique<Engine>(NewRouter(cfg, std::move(options)), output_fd, threads,
                                    std::move(connections)));
}

}  // namespace kms::app::http
