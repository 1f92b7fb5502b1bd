#include "internal/app/app.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/errors/errors.h"

namespace kms::app {

App::App(const configs::Config& config) : config_(config) {}

std::unique_ptr<App> NewApp(const configs::Config& config) { return std::make_unique<App>(config); }

absl::Status App::Start() {
  if (absl::Status s = initLogger(); !s.ok()) return errors::Wrap(s, "init logger");
  if (absl::Status s = initGRPCServer(); !s.ok()) return errors::Wrap(s, "init grpc server");
  // The gRPC thread starts before the HTTP server is even built, and neither start waits for
  // its listener to open: a listener that cannot open ends the process from its own thread.
  if (absl::Status s = startGRPCServing(); !s.ok()) return s;
  if (absl::Status s = initHTTPServer(); !s.ok()) return errors::Wrap(s, "init http server");
  if (absl::Status s = startHTTPServing(); !s.ok()) return s;
  // Consul registration comes last so the health check it installs finds a serving endpoint.
  if (config_.Consul.Enabled) {
    if (absl::Status s = initConsul(); !s.ok()) return errors::Wrap(s, "init consul");
  }
  return absl::OkStatus();
}

void App::GracefulDown() {
  deregisterConsul();
  if (!logger_) return;
  // One flush only: a stdout that cannot be flushed (a pipe or terminal) stays so.
  if (absl::Status s = logger_->Sync(); !s.ok()) {
    logger_->Warnf("failed to sync logger: {}", std::string(s.message()));
  }
}

absl::Status App::initLogger() {
  logger::LoggerConfig cfg;
  cfg.Level = config_.Log.Level;
  cfg.WriteToFile = config_.Log.WriteToFile;
  cfg.FilePath = config_.Log.FilePath;
  absl::StatusOr<logger::Logger> log = logger::NewLogger(cfg);
  if (!log.ok()) return log.status();
  logger_.emplace(*std::move(log));
  return absl::OkStatus();
}

absl::Status App::initGRPCServer() {
  store_.emplace(keys::NewStore(config_.RecordsMasterKeySecret, config_.RecordsPepper));
  absl::StatusOr<std::unique_ptr<proto::Server>> server =
      proto::NewServer(*logger_, config_, *store_);
  if (!server.ok()) return server.status();
  grpcServer_ = *std::move(server);
  return absl::OkStatus();
}

absl::Status App::startGRPCServing() {
  if (!grpcServer_) return absl::OkStatus();
  return startServing([server = grpcServer_.get()] { return server->Start(); }, "grpc");
}

absl::Status App::initHTTPServer() {
  absl::StatusOr<std::unique_ptr<http::Server>> server = http::NewServer(config_);
  if (!server.ok()) return server.status();
  httpServer_ = *std::move(server);
  return absl::OkStatus();
}

absl::Status App::startHTTPServing() {
  if (!httpServer_) return absl::OkStatus();
  return startServing([server = httpServer_.get()] { return server->Start(); }, "http");
}

absl::Status App::startServing(std::function<absl::Status()> serve, std::string_view name) {
  // A server that stops serving takes the process with it, whatever the main thread is doing.
  return StartServingTask(std::move(serve),
                          [log = *logger_, name = std::string(name)](const absl::Status& s) {
                            log.Fatalf("failed to start {} server: {}", name,
                                       std::string(s.message()));
                          });
}

absl::Status App::initConsul() { return absl::OkStatus(); }

void App::deregisterConsul() {}

absl::Status StartServingTask(std::function<absl::Status()> serve,
                              std::function<void(const absl::Status&)> on_error) {
  try {
    // Detached: the process ends while the server still runs, and nothing ever joins it.
    std::thread([serve = std::move(serve), on_error = std::move(on_error)] {
      if (absl::Status s = serve(); !s.ok()) on_error(s);
    }).detach();
  } catch (const std::system_error& e) {
    return errors::OpError("start serving thread", e.code().value());
  }
  return absl::OkStatus();
}

}  // namespace kms::app
