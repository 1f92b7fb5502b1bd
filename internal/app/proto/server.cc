#include "internal/app/proto/server.h"

#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"
#include "pkg/net/listener.h"

namespace kms::app::proto {

absl::StatusOr<std::shared_ptr<const rpc::ServerCredentials>> LoadTLSCredentials(
    const configs::Config& cfg) {
  const configs::ServerTLSConfig& tls = *cfg.grpc.tls;
  absl::StatusOr<std::string> ca_pem = files::ReadFile(tls.ca_file);
  if (!ca_pem.ok()) return errors::Wrap(ca_pem.status(), "read ca file");

  rpc::TLSConfig config;
  if (!config.client_cas.AppendCertsFromPEM(*ca_pem)) {
    return absl::InvalidArgumentError("failed to add client CA's certificate: no certificate in " +
                                      tls.ca_file);
  }
  absl::StatusOr<rpc::KeyPair> pair = rpc::LoadX509KeyPair(tls.cert_file, tls.key_file);
  if (!pair.ok()) return pair.status();
  config.certificate = *std::move(pair);
  return rpc::NewServerTLSCredentials(config);
}

absl::StatusOr<std::unique_ptr<Server>> NewServer(const logger::Logger& log,
                                                  const configs::Config& cfg,
                                                  const keys::Store& store,
                                                  rpc::ServerObserver* observer) {
  rpc::ServerOptions options;
  options.observer = observer;
  if (cfg.grpc.tls.has_value() && cfg.grpc.tls->is_enabled) {
    absl::StatusOr<std::shared_ptr<const rpc::ServerCredentials>> creds = LoadTLSCredentials(cfg);
    if (!creds.ok()) return errors::Wrap(creds.status(), "load tls creds");
    options.credentials = *std::move(creds);
  }
  // The transport's own rare reports (accept back-off, a handler that threw) go to the log.
  options.error_log = [log](std::string_view message) { log.Warnf("grpc server: {}", message); };
  return std::unique_ptr<Server>(
      new Server(log, cfg, std::make_unique<rpc::Server>(std::move(options)), store));
}

Server::Server(const logger::Logger& log, const configs::Config& cfg,
               std::unique_ptr<rpc::Server> server, const keys::Store& store)
    : log_(log), cfg_(cfg), server_(std::move(server)), store_(store) {}

absl::Status Server::Start(const std::function<void()>& on_listening) {
  const std::string address = cfg_.GRPCAddress();
  absl::StatusOr<net::Listener> listener = net::Listen(address);
  if (!listener.ok()) return errors::Wrap(listener.status(), "create grpc listener");
  RegisterKmsServiceServer(*server_, this);
  if (cfg_.grpc.health_service) RegisterHealthServer(*server_, &health_);
  log_.Infof("Start serve GRPC at {}", address);
  if (on_listening) on_listening();
  return server_->Serve(*std::move(listener));
}

}  // namespace kms::app::proto
