// The service configuration: one record filled once at start-up from a YAML file and the
// environment, validated, and read-only afterwards. After NewConfig returns, a Config is
// shared by every thread without a lock.
#ifndef KMS_CONFIGS_CONFIG_H_
#define KMS_CONFIGS_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "configs/node_id.h"
#include "pkg/secret/locked_string.h"

namespace kms::configs {

// TLS settings of an endpoint (`tls` sub-section).
struct ServerTlsConfig {
  bool is_enabled = false;  // serve with mutual TLS
  std::string ca_file;      // PEM CA certificates that client certificates must chain to
  std::string cert_file;    // PEM server certificate
  std::string key_file;     // PEM private key of that certificate
  // gRPC only: how often the three files are checked for new content; zero reads them once.
  std::chrono::nanoseconds reload_interval{0};
};

// A listening endpoint (`http` and `grpc` sections share this shape).
struct ServerConfig {
  std::string host;                    // empty listens on all interfaces
  int64_t port = 0;                    // TCP port
  std::optional<ServerTlsConfig> tls;  // absent: no TLS
};

// The HTTP endpoint (`http` section): a listening endpoint and the probes it may serve.
struct HttpConfig : ServerConfig {
  bool health_probes = false;  // serve GET /healthz and GET /readyz
};

// The gRPC endpoint (`grpc` section): a listening endpoint and how it ends and is probed.
struct GrpcConfig : ServerConfig {
  // How long, from the termination signal, health answers NOT_SERVING and readiness fails while
  // both listeners keep serving, before the drain begins; zero drains at once.
  std::chrono::nanoseconds shutdown_delay{0};
  // How long shutdown waits for calls in flight to be answered; zero cuts them off.
  std::chrono::nanoseconds shutdown_grace_period{0};
  bool health_service = false;  // serve grpc.health.v1.Health
};

// The logger settings (`log` section).
struct LogConfig {
  int8_t level = 0;            // lowest level written: -1 debug ... 5 fatal
  bool write_to_file = false;  // also write entries to file_path
  std::string file_path;
};

// Registration in Consul (`consul` section).
struct ConsulConfig {
  bool enabled = false;
  std::string agent_http_addr;
  std::string token;
  std::string service_group;
  std::string service_iface;
  std::string service_check_protocol;
  std::string service_check_endpoint;
  std::chrono::nanoseconds re_register_time{0};  // zero or negative: no re-registration
  std::chrono::nanoseconds check_interval = std::chrono::seconds(5);  // of the agent's probe
  std::chrono::nanoseconds check_timeout = std::chrono::seconds(1);
  // How long the check may stay critical before the agent removes the instance.
  std::chrono::nanoseconds deregister_critical_service_after = std::chrono::minutes(1);
  std::string service_address;  // registered instead of service_iface's address when set
  // How long one round of requests to the agent may take (a registration step: its queries,
  // removals and registration together); an agent that stops answering fails the round then.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
};

// The Prometheus metrics of the service (`metrics` section). Off by default.
struct MetricsConfig {
  bool enabled = false;  // serve GET /metrics on the HTTP endpoint
};

// All settings of the service. Field order is the binding order of the environment.
struct Config {
  std::string service_node_id;  // random version-4 UUID, drawn at load
  std::string service_version;  // `serviceVersion` / ZEVO_KMS_VERSION
  std::string organization;     // `organization`
  // `recordsMasterKeySecret` / RECORDS_MASTER_KEY_SECRET, in locked memory left out of core
  // dumps (secret::LockedString).
  secret::LockedString records_master_key_secret;
  // `recordsMasterKeySecretFile` / RECORDS_MASTER_KEY_SECRET_FILE: a file holding it instead.
  std::string records_master_key_secret_file;
  // `recordsPepper` / RECORDS_PEPPER: 20 ASCII letters/digits, in locked memory as well.
  secret::LockedString records_pepper;
  // `recordsPepperFile` / RECORDS_PEPPER_FILE: a file holding it instead.
  std::string records_pepper_file;
  HttpConfig http;
  GrpcConfig grpc;
  LogConfig log;
  ConsulConfig consul;
  MetricsConfig metrics;

  // grpc.host and grpc.port joined by a colon, e.g. "127.0.0.1:8080" or ":8080"; an IPv6 host
  // not written in brackets gets them ("[::]:8080").
  std::string GrpcAddress() const;
  // http.host and http.port, joined the same way.
  std::string HttpAddress() const;
};

// Draws the instance identifier, reads the YAML file at `path`, applies the environment, reads
// the secret files and validates. Returns a complete record or an error whose text is a phrase
// chain ("read config file: ...", "unmarshal config file: ...", "load env variables: ...",
// "load secret files: ...", "validate config: ..."). A secret file (recordsMasterKeySecretFile,
// recordsPepperFile or their variables) is read as files::ReadSecretValueFile says; a secret
// given both as a value and as a file is refused, naming both settings.
// Secrets never appear in an error text. If `random` fails while drawing the identifier,
// nothing else is done and the error is the source's own, unwrapped, and recognised by
// IsRandomSourceFailure (node_id.h). Reads the process environment, so it must run before
// other threads start. The master secret must be non-empty and the pepper exactly 20 ASCII
// letters or digits.
absl::StatusOr<std::unique_ptr<Config>> NewConfig(const std::string& path,
                                                  RandomSource random = SystemRandom);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_CONFIG_H_
