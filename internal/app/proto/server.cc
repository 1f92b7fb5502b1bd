#include "internal/app/proto/server.h"

#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/net/listener.h"

namespace kms::app::proto {

namespace {

rpc::TlsFiles FilesOf(const configs::ServerTlsConfig& tls) {
  return rpc::TlsFiles{tls.ca_file, tls.cert_file, tls.key_file};
}

}  // namespace

absl::StatusOr<std::unique_ptr<KeyServer>> NewKeyServer(
    const logger::Logger& log, const configs::Config& cfg, const keys::Store& store,
    rpc::ServerObserver* observer, std::function<void(bool loaded)> tls_reloaded) {
  rpc::ServerOptions options;
  options.observer = observer;
  std::unique_ptr<rpc::CredentialsReloader> reloader;
  if (cfg.grpc.tls.has_value() && cfg.grpc.tls->is_enabled) {
    const rpc::TlsFiles files = FilesOf(*cfg.grpc.tls);
    // The reloader compares later readings with exactly the bytes the server was built from.
    const rpc::TlsFilesSnapshot in_use = rpc::ReadTlsFiles(files);
    absl::StatusOr<rpc::ServerTlsMaterial> material = rpc::BuildServerTlsMaterial(files, in_use);
    if (!material.ok()) return errors::Wrap(material.status(), "load tls creds");
    options.credentials = material->credentials;
    if (cfg.grpc.tls->reload_interval > std::chrono::nanoseconds(0)) {
      rpc::ReloadReports reports;
      // Counted before logged: whoever reads the log line finds the count already there.
      reports.loaded = [log, tls_reloaded](const rpc::ServerTlsMaterial& m) {
        if (tls_reloaded) tls_reloaded(true);
        log.Infof("TLS files reloaded: new connections get certificate \"{}\" (notAfter {})",
                  m.subject, m.not_after);
      };
      reports.refused = [log, tls_reloaded](std::string_view reason) {
        if (tls_reloaded) tls_reloaded(false);
        log.Warnf("TLS files changed but not reloaded, the previous ones stay in use: {}", reason);
      };
      absl::StatusOr<std::unique_ptr<rpc::CredentialsReloader>> started =
          rpc::CredentialsReloader::Start(files, cfg.grpc.tls->reload_interval,
                                          std::move(material->credentials), in_use,
                                          std::move(reports));
      if (!started.ok()) return errors::Wrap(started.status(), "load tls creds");
      reloader = *std::move(started);
    }
  }
  // The transport's own rare reports (accept back-off, a handler that threw) go to the log.
  options.error_log = [log](std::string_view message) { log.Warnf("grpc server: {}", message); };
  std::unique_ptr<KeyServer> server(
      new KeyServer(log, cfg, std::make_unique<rpc::Server>(std::move(options)), store));
  server->reloader_ = std::move(reloader);
  // Registered before any listener exists, so the observer knows the methods served from the
  // start.
  RegisterKmsServiceServer(*server->server_, server.get());
  if (cfg.grpc.health_service) RegisterHealthServer(*server->server_, &server->health_);
  return server;
}

KeyServer::KeyServer(const logger::Logger& log, const configs::Config& cfg,
                     std::unique_ptr<rpc::Server> server, const keys::Store& store)
    : log_(log), cfg_(cfg), server_(std::move(server)), store_(store) {}

absl::Status KeyServer::Start(const std::function<void()>& on_listening) {
  const std::string address = cfg_.GrpcAddress();
  absl::StatusOr<net::Listener> listener = net::Listen(address);
  if (!listener.ok()) return errors::Wrap(listener.status(), "create grpc listener");
  log_.Infof("Start serve GRPC at {}", address);
  if (on_listening) on_listening();
  return server_->Serve(*std::move(listener));
}

}  // namespace kms::app::proto
