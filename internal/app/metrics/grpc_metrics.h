// gRPC server metrics: calls by method and status code, call latency, request messages refused
// by the size limit, connections accepted and open by transport, connections the server closed
// of its own accord by reason, failed TLS handshakes by reason class, and calls shed under abuse
// by reason.
//
// The method labels are the methods the server registered (MethodsRegistered), each call counted
// under the method's registration index: no path is compared or hashed per call.
//
// Threads: the server tells the methods it serves before it serves, then asks for one
// LoopObserver per event loop (NewLoop); each counts its loop's events in counters of its own
// with plain single-writer relaxed atomic stores, so the call path takes no lock, allocates
// nothing and shares no cache line with another loop. A scrape (Collect, any thread) takes the
// lock guarding the methods and the list of loops and sums their counters; a sum may mix events
// a few nanoseconds apart, never tear a counter.
#ifndef KMS_INTERNAL_APP_METRICS_GRPC_METRICS_H_
#define KMS_INTERNAL_APP_METRICS_GRPC_METRICS_H_

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/rpc/observer.h"
#include "prometheus/collectable.h"
#include "prometheus/metric_family.h"

namespace kms::app::metrics {

// Upper bounds of the call latency buckets in seconds, 50 us to 1 s; slower calls fall in +Inf.
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0};

// Method label of calls that named no served method; their path is the client's text and never
// becomes a label.
inline constexpr std::string_view kUnknownMethod = "unknown";

class GrpcMetrics final : public rpc::ServerObserver, public prometheus::Collectable {
 public:
  GrpcMetrics();
  ~GrpcMetrics() override;
  GrpcMetrics(const GrpcMetrics&) = delete;
  GrpcMetrics& operator=(const GrpcMetrics&) = delete;

  // The served methods, by index, become the method labels; loops made later count them.
  void MethodsRegistered(std::span<const rpc::ObservedMethod> methods) override;
  // A new loop's counters; they live as long as this object.
  rpc::LoopObserver* NewLoop() override;

  // The families kms_grpc_calls_total, kms_grpc_call_duration_seconds,
  // kms_grpc_request_messages_too_large_total, kms_grpc_connections_accepted_total,
  // kms_grpc_connections_open, kms_grpc_tls_handshakes_failed_total and
  // kms_grpc_connections_closed_total and kms_grpc_streams_shed_total, summed over the loops.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  class Loop;

  mutable std::mutex mu_;
  std::vector<std::string> methods_ ABSL_GUARDED_BY(mu_);  // full paths, by index
  std::vector<std::unique_ptr<Loop>> loops_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kms::app::metrics

#endif  // KMS_INTERNAL_APP_METRICS_GRPC_METRICS_H_
