/*
 * Counts HTTP endpoint replies by route and status, and connections closed by reason, in flat
 * arrays of relaxed atomics, and exports them as two counter families on Collect.
 */
#include "internal/app/metrics/http_metrics.h"

#include <utility>

#include "prometheus/client_metric.h"
#include "prometheus/metric_type.h"

namespace kms::app::metrics {

HttpMetrics::HttpMetrics(std::vector<std::string> routes)
    : routes_(std::move(routes)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>((routes_.size() + 1) * kStatuses)) {}

void HttpMetrics::Record(kms::http::RouteId route, int status) {
  // Route ids at or past routes_.size() share the last row, the one exported as kOtherRoute.
  const size_t row = route < routes_.size() ? route : routes_.size();
  // Every status the endpoint sends is a valid one; anything else would be its own fault.
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) status = 500;
  // Row-major layout: route 2 with status 404 is slot 2 * 500 + 304 = 1304.
  counts_[row * kStatuses + static_cast<size_t>(status - kFirstStatus)].fetch_add(
      1, std::memory_order_relaxed);
}

void HttpMetrics::RecordClose(kms::http::CloseReason reason) {
  const auto i = static_cast<size_t>(reason);
  // A reason past the known names goes to the extra last slot, exported as "other".
  closes_[i < kHttpCloseReasons.size() ? i : kHttpCloseReasons.size()].fetch_add(
      1, std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> HttpMetrics::Collect() const {
  prometheus::MetricFamily replies;
  replies.name = "kms_http_replies_total";
  replies.help = "Replies of the HTTP endpoint, by route and status code.";
  replies.type = prometheus::MetricType::Counter;
  for (size_t row = 0; row <= routes_.size(); ++row) {
    const std::string_view route =
        row < routes_.size() ? std::string_view(routes_[row]) : kOtherRoute;
    for (int s = 0; s < kStatuses; ++s) {
      const uint64_t n =
          counts_[row * kStatuses + static_cast<size_t>(s)].load(std::memory_order_relaxed);
      // Only nonzero counters become series, so a route with no replies yet is absent.
      if (n == 0) continue;
      prometheus::ClientMetric metric;
      metric.label = {{"code", std::to_string(kFirstStatus + s)}, {"route", std::string(route)}};
      metric.counter.value = static_cast<double>(n);
      replies.metric.push_back(std::move(metric));
    }
  }
  prometheus::MetricFamily closes;
  closes.name = "kms_http_connections_closed_total";
  closes.help = "Connections the HTTP endpoint ended on its own, by reason.";
  closes.type = prometheus::MetricType::Counter;
  for (size_t i = 0; i < closes_.size(); ++i) {
    const uint64_t n = closes_[i].load(std::memory_order_relaxed);
    const bool other = i == kHttpCloseReasons.size();
    // Known reasons are exported even at zero; "other" only once it has counted.
    if (other && n == 0) continue;
    prometheus::ClientMetric metric;
    metric.label = {{"reason", std::string(other ? kOtherRoute : kHttpCloseReasons[i])}};
    metric.counter.value = static_cast<double>(n);
    closes.metric.push_back(std::move(metric));
  }
  std::vector<prometheus::MetricFamily> out;
  out.push_back(std::move(replies));
  out.push_back(std::move(closes));
  return out;
}

}  // namespace kms::app::metrics
