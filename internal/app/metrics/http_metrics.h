// HTTP endpoint metrics: replies by route and status code (kms_http_replies_total), and the
// connections the endpoint ended on its own, by reason (kms_http_connections_closed_total). Both
// events arrive typed (a route id, a reason), so counting one is an array index, never a
// comparison of names.
//
// Threads: Record and RecordClose run on the HTTP event-loop threads, any number at once, and
// only add to relaxed atomic counters; Collect (any thread) reads them. None takes a lock.
#ifndef KMS_INTERNAL_APP_METRICS_HTTP_METRICS_H_
#define KMS_INTERNAL_APP_METRICS_HTTP_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/close_reason.h"
#include "pkg/http/route_id.h"
#include "prometheus/collectable.h"
#include "prometheus/metric_family.h"

namespace kms::app::metrics {

// Route label of replies to paths without a route; the path a client asked for never becomes a
// label.
inline constexpr std::string_view kOtherRoute = "other";

// The names of the reasons the endpoint ends a connection on its own (kms::http::CloseReason), by
// reason: a deadline passed (waiting for a header section, a body, the next request, or for a
// reply to be taken), or descriptors or request memory ran short. Each is always exported; a
// value outside them counts as "other".
inline constexpr const auto& kHttpCloseReasons = kms::http::kCloseReasonNames;

class HttpMetrics final : public prometheus::Collectable {
 public:
  // `routes`: the routing paths of the endpoint by route id ("/service-info", "/ping", ...).
  explicit HttpMetrics(std::vector<std::string> routes);

  // Counts one reply with `status` (100..599; others count as 500) by the route `route`
  // (kNoRoute, or an id past `routes`, counts under kOtherRoute).
  void Record(kms::http::RouteId route, int status);

  // Counts one connection ended for `reason`.
  void RecordClose(kms::http::CloseReason reason);

  // kms_http_replies_total{route,code}: every route and status seen at least once;
  // kms_http_connections_closed_total{reason}: every reason, "other" once seen.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100..599

  const std::vector<std::string> routes_;
  // (routes_.size() + 1) rows of kStatuses counters; the last row is kOtherRoute.
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  // One per reason of kHttpCloseReasons, then "other".
  std::array<std::atomic<uint64_t>, kHttpCloseReasons.size() + 1> closes_{};
};

}  // namespace kms::app::metrics

#endif  // KMS_INTERNAL_APP_METRICS_HTTP_METRICS_H_
