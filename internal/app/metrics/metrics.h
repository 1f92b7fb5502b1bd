// The service's Prometheus metrics: one registry owned by the App, fed by every subsystem and
// rendered in the text exposition format (0.0.4) for GET /metrics. Nothing in it is a secret, an
// organization identifier or a key: labels are method paths, status codes, routes, transports,
// reasons, outcomes and the service version.
//
// Exported:
//   kms_grpc_calls_total{method,code}, kms_grpc_call_duration_seconds{method} (histogram),
//   kms_grpc_request_messages_too_large_total, kms_grpc_connections_accepted_total{transport},
//   kms_grpc_connections_open{transport}, kms_grpc_tls_handshakes_failed_total{reason},
//   kms_grpc_connections_closed_total{reason}, kms_grpc_streams_shed_total{reason}
//   (grpc_metrics.h); kms_http_replies_total{route,code},
//   kms_http_connections_closed_total{reason} (http_metrics.h);
//   kms_log_entries_dropped_total; kms_consul_registration_steps_total{outcome},
//   kms_consul_registration_last_success_timestamp_seconds; kms_process_start_time_seconds;
//   kms_build_info{version}; while the TLS files are reloaded, kms_tls_reloads_total{outcome};
//   with TLS on, kms_tls_certificate_not_after_seconds{file}; kms_draining (only when the
//   process drains at shutdown).
//
// Ownership and threads: the App builds one Metrics once the logger exists and keeps it for
// longer than anything that reports to it. grpc() is handed to the gRPC server (its loops count
// without locks), http() to the HTTP endpoint, RegistrationStepDone to the Consul client; each
// may be used from any thread at once. Scrape may run on several threads at once; it costs a
// lock of each part only, never one the call path takes.
#ifndef KMS_INTERNAL_APP_METRICS_METRICS_H_
#define KMS_INTERNAL_APP_METRICS_METRICS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "internal/app/metrics/grpc_metrics.h"
#include "internal/app/metrics/http_metrics.h"
#include "prometheus/counter.h"
#include "prometheus/gauge.h"
#include "prometheus/registry.h"

namespace kms::app::metrics {

// What the metrics describe; read once, at construction.
struct MetricsSources {
  // The running version (kms_build_info's "version" label).
  std::string version;
  // When the process started (kms_process_start_time_seconds).
  std::chrono::system_clock::time_point started;
  // Routing paths of the HTTP endpoint, by route id (the router's Paths()).
  std::vector<std::string> http_routes;
  // Log entries dropped so far; called at each scrape. May be empty (none are counted).
  std::function<uint64_t()> dropped_log_entries;
  // The gRPC server reloads its TLS files: export kms_tls_reloads_total.
  bool tls_reloads = false;
  // The gRPC server serves TLS: export kms_tls_certificate_not_after_seconds.
  bool tls_certificates = false;
  // Whether the process drains its connections at shutdown, which kms_draining shows.
  bool drains = false;
};

class Metrics {
 public:
  explicit Metrics(MetricsSources sources);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // For the gRPC server's options; the server tells it the methods it serves.
  GrpcMetrics& grpc() { return grpc_; }
  // For the HTTP endpoint's reply and close observers.
  HttpMetrics& http() { return http_; }
  // Counts one Consul registration step by its outcome and stamps the time of a success.
  void RegistrationStepDone(const absl::Status& outcome);
  // Counts one attempt to load changed TLS files by its outcome; ignored unless the sources
  // said `tls_reloads`.
  void TlsReloadDone(bool loaded);
  // The certificate in use from `file` (the cert file's server certificate, the CA file's first
  // to lapse) ends at `not_after`; ignored unless the sources said `tls_certificates`.
  void SetCertificateNotAfter(const std::string& file,
                              std::chrono::system_clock::time_point not_after);
  // The process has begun shutting down: kms_draining turns 1 (when it exists).
  void SetDraining();

  // Every series in the Prometheus text exposition format, version 0.0.4.
  std::string Scrape() const;

 private:
  const std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter& registrations_ok_;
  prometheus::Counter& registrations_failed_;
  prometheus::Gauge& last_registration_;
  prometheus::Counter* tls_reloads_ok_ = nullptr;  // both set when `tls_reloads`, else null
  prometheus::Counter* tls_reloads_failed_ = nullptr;
  // With MetricsSources::tls_certificates only.
  prometheus::Family<prometheus::Gauge>* certificate_not_after_ = nullptr;
  prometheus::Gauge* draining_ = nullptr;  // with MetricsSources::drains only
  GrpcMetrics grpc_;
  HttpMetrics http_;
  const std::function<uint64_t()> dropped_log_entries_;
};

// The process's start time as the kernel records it; `fallback` when /proc cannot tell.
std::chrono::system_clock::time_point ProcessStartTime(
    std::chrono::system_clock::time_point fallback);

}  // namespace kms::app::metrics

#endif  // KMS_INTERNAL_APP_METRICS_METRICS_H_
