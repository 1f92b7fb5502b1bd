// HTTP endpoint metrics: replies by route and status code (kms_http_replies_total).
//
// Threads: Record runs on the HTTP event-loop threads, any number at once, and only adds to a
// relaxed atomic counter; Collect (any thread) reads them. Neither takes a lock.
#ifndef KMS_INTERNAL_APP_METRICS_HTTP_METRICS_H_
#define KMS_INTERNAL_APP_METRICS_HTTP_METRICS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "prometheus/collectable.h"
#include "prometheus/metric_family.h"

namespace kms::app::metrics {

// Route label of replies to paths without a route; the path a client asked for never becomes a
// label.
inline constexpr std::string_view kOtherRoute = "other";

class HttpMetrics final : public prometheus::Collectable {
 public:
  // `routes`: the routing paths of the endpoint ("/ping", ...).
  explicit HttpMetrics(std::vector<std::string> routes);

  // Counts one reply with `status` (100..599; others count as 500) to the route at `route`
  // ("" or any unknown path counts under kOtherRoute).
  void Record(std::string_view route, int status);

  // kms_http_replies_total{route,code}: every route and status seen at least once.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100..599

  const std::vector<std::string> routes_;
  // (routes_.size() + 1) rows of kStatuses counters; the last row is kOtherRoute.
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;
};

}  // namespace kms::app::metrics

#endif  // KMS_INTERNAL_APP_METRICS_HTTP_METRICS_H_
