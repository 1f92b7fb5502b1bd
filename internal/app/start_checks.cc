/*
 * Runs, in stage order, the checks the start stages make before they open a socket or write a
 * file, and collects every failure and warning instead of stopping at the first one.
 */
#include "internal/app/start_checks.h"

#include <utility>

#include "absl/status/status.h"
#include "internal/app/proto/certificate_checks.h"
#include "internal/app/proto/server.h"
#include "internal/app/registration.h"
#include "pkg/errors/errors.h"

namespace kms::app {

logger::LoggerConfig LoggerConfigFor(const configs::Config& config) {
  logger::LoggerConfig cfg;
  cfg.level = config.log.level;
  cfg.write_to_file = config.log.write_to_file;
  cfg.file_path = config.log.file_path;
  return cfg;
}

consul::Settings ConsulSettingsFor(const configs::Config& config) {
  consul::Settings settings;
  settings.address = config.consul.agent_http_addr;
  settings.token = config.consul.token;
  settings.skip_tls_verify = false;
  settings.registration_step_timeout = config.consul.request_timeout;
  return settings;
}

StartCheck CheckStart(const configs::Config& config, std::time_t now) {
  StartCheck check;
  // Only a status that is not OK is recorded, wrapped in the stage's phrase, so a passing check
  // adds nothing.
  auto fail = [&check](const absl::Status& s, const char* phrase) {
    if (!s.ok()) check.failures.emplace_back(errors::Wrap(s, phrase).message());
  };
  fail(logger::CheckLoggerConfig(LoggerConfigFor(config)), kInitLogger);

  if (config.grpc.tls && config.grpc.tls->is_enabled) {
    // The snapshot is filled and then dropped; only the material's status and its certificates are
    // used.
    rpc::TlsFilesSnapshot snapshot;
    absl::StatusOr<rpc::ServerTlsMaterial> material =
        proto::LoadTlsMaterial(*config.grpc.tls, snapshot);
    fail(material.status(), kInitGrpcServer);
    if (material.ok()) {
      for (proto::CertificateNotice& n :
           proto::CertificateNotices(proto::TlsFilesOf(*config.grpc.tls), *material, now)) {
        (n.lapsed ? check.failures : check.warnings).push_back(std::move(n.text));
      }
    }
  }

  if (config.consul.enabled) {
    const consul::Settings settings = ConsulSettingsFor(config);
    // Wrapped twice, as the start does: "init consul: connect to consul: <cause>".
    fail(errors::Wrap(consul::CheckConnection(settings), kConnectToConsul), kInitConsul);
    // Without consul.serviceAddress the start reads the interface list, which takes a socket.
    if (!config.consul.service_address.empty()) {
      // Runs only when an address is set, so the interface list is never read here.
      fail(RegisteredAddress(config.consul).status(), kInitConsul);
    }
  }
  return check;
}

}  // namespace kms::app
