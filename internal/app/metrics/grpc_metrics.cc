/*
 * Counts gRPC server events per event loop and turns them into Prometheus families on a scrape.
 * MethodsRegistered stores the served method paths. NewLoop then gives each event loop a Loop
 * sized to the methods known at that moment, and that loop's observer callbacks touch only its own
 * counters. Collect copies the paths and sums every Loop's counters while holding mu_, then builds
 * the families from those sums after releasing it. Unknown methods, durations past the last bound
 * and handshake reasons past the known names fold into a final slot.
 */
#include "internal/app/metrics/grpc_metrics.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "pkg/rpc/status_codes.h"
#include "prometheus/client_metric.h"
#include "prometheus/metric_type.h"

namespace kms::app::metrics {
namespace {

// One call counter per status code name; a code's index in rpc::kStatusCodeNames is its slot in
// Method::calls and MethodSum::calls.
constexpr size_t kCodes = rpc::kStatusCodeNames.size();
// Indexed by the tls flag of the connection callbacks: false (0) is plain, true (1) is tls.
constexpr std::array<std::string_view, 2> kTransports = {"plain", "tls"};

constexpr const auto& kHandshakeFailures = rpc::kHandshakeFailureNames;
constexpr const auto& kReclaimReasons = rpc::kReclaimReasonNames;
constexpr const auto& kShedReasons = rpc::kShedReasonNames;

// The bucket bounds in nanoseconds, for comparing durations without floating point.
constexpr std::array<int64_t, kLatencyBuckets.size()> kBucketNanos = [] {
  std::array<int64_t, kLatencyBuckets.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // Adding 0.5 before the cast rounds to the nearest nanosecond, so a product that lands just
    // under a whole number does not lose one; 0.00005 s gives 50000 ns.
    out[i] = static_cast<int64_t>(kLatencyBuckets[i] * 1e9 + 0.5);
  }
  return out;
}();

// A counter written by one thread and read by any: a relaxed load and store, no read-modify-write
// instruction, since no other thread ever writes it.
class Counter {
 public:
  // Load and store are two steps, not one atomic add; the count stays correct only while a single
  // thread calls Add, which giving each loop its own Loop provides.
  void Add(uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Builds one label pair, copying the view into an owned string.
prometheus::ClientMetric::Label Label(std::string name, std::string_view value) {
  return {std::move(name), std::string(value)};
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Adds to `family` a counter series labelled `labels` standing at `value`.
void AddCounter(prometheus::MetricFamily& family,
                std::vector<prometheus::ClientMetric::Label> labels, uint64_t value) {
  // The series is built in place at the back of the family; the count is exported as a double.
  prometheus::ClientMetric& metric = family.metric.emplace_back();
  metric.label = std::move(labels);
  metric.counter.value = static_cast<double>(value);
}

// A counter family with one series per reason, `counts` in the order of `reasons`.
template <size_t N>
prometheus::MetricFamily ByReason(std::string name, std::string help,
                                  const std::array<std::string_view, N>& reasons,
                                  const std::array<uint64_t, N>& counts) {
  prometheus::MetricFamily f =
      Family(std::move(name), std::move(help), prometheus::MetricType::Counter);
  // Every reason gets a series, including those still at zero.
  for (size_t r = 0; r < N; ++r) AddCounter(f, {Label("reason", reasons[r])}, counts[r]);
  return f;
}

}  // namespace

// One event loop's counters. Aligned so that two loops' counters never share a cache line.
class alignas(64) GrpcMetrics::Loop final : public rpc::LoopObserver {
 public:
  // The counters of one method label.
  struct Method {
    std::array<Counter, kCodes> calls;
    std::array<Counter, kLatencyBuckets.size() + 1> buckets;  // not cumulative; last is +Inf
    Counter nanos;                                            // latency sum
  };

  // Counts `served` methods by index, and calls that named none.
  explicit Loop(size_t served) : served_(served), methods_(served + 1) {}

  // accepted_ and opened_ both rise here; the first feeds the accepted total, the second is paired
  // with closed_ to derive the open gauge.
  void ConnectionOpened(bool tls) override {
    accepted_[tls].Add();
    opened_[tls].Add();
  }
  void ConnectionClosed(bool tls) override { closed_[tls].Add(); }
  void HandshakeFailed(rpc::HandshakeFailure reason) override {
    const auto i = static_cast<size_t>(reason);
    // A reason past the known names is counted under the last name rather than dropped.
    handshakes_failed_[i < kHandshakeFailures.size() ? i : kHandshakeFailures.size() - 1].Add();
  }
  void MessageTooLarge() override { too_large_.Add(); }
  void ConnectionReclaimed(rpc::ReclaimReason reason) override {
    const auto i = static_cast<size_t>(reason);
    // A reason past the known names is not counted, unlike in HandshakeFailed.
    if (i < kReclaimReasons.size()) reclaimed_[i].Add();
  }
  void StreamShed(rpc::ShedReason reason) override {
    const auto i = static_cast<size_t>(reason);
    if (i < shed_.size()) shed_[i].Add();
  }
  void CallEnded(const rpc::ObservedMethod* method, absl::StatusCode code,
                 std::chrono::steady_clock::duration elapsed) override {
    // A null method or an index at or past served_ lands in the last slot, exported under
    // kUnknownMethod.
    Method& slot = methods_[method != nullptr && method->index < served_ ? method->index : served_];
    slot.calls[static_cast<size_t>(rpc::KnownStatusCode(static_cast<int>(code)))].Add();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // The search below stops at the first bound the duration does not exceed, so bounds are
    // inclusive like a Prometheus le: 50000 ns lands in bucket 0, 300000 ns passes 50000, 100000
    // and 250000 and lands in bucket 3 (0.0005 s), and anything over 1 s reaches index 14, the
    // +Inf slot.
    size_t b = 0;
    while (b < kBucketNanos.size() && ns > kBucketNanos[b]) ++b;
    slot.buckets[b].Add();
    // A negative duration adds nothing to the sum, though it was still counted in bucket 0.
    slot.nanos.Add(ns > 0 ? static_cast<uint64_t>(ns) : 0);
  }

  // Fixed at construction; methods registered later never widen this loop.
  const size_t served_;
  std::vector<Method> methods_;  // one per served method by index, then kUnknownMethod
  std::array<Counter, 2> accepted_;
  std::array<Counter, 2> opened_;
  std::array<Counter, 2> closed_;
  std::array<Counter, kHandshakeFailures.size()> handshakes_failed_;
  Counter too_large_;
  std::array<Counter, kReclaimReasons.size()> reclaimed_;
  std::array<Counter, kShedReasons.size()> shed_;
};

GrpcMetrics::GrpcMetrics() = default;

GrpcMetrics::~GrpcMetrics() = default;

// Replaces the whole list; loops already made keep their own served_ count.
void GrpcMetrics::MethodsRegistered(std::span<const rpc::ObservedMethod> methods) {
  std::lock_guard<std::mutex> lock(mu_);
  methods_.clear();
  for (const rpc::ObservedMethod& m : methods) methods_.emplace_back(m.path);
}

rpc::LoopObserver* GrpcMetrics::NewLoop() {
  std::lock_guard<std::mutex> lock(mu_);
  // The Loop stays owned by loops_ until this object is destroyed, so the returned pointer is
  // valid that long.
  loops_.push_back(std::make_unique<Loop>(methods_.size()));
  return loops_.back().get();
}

std::vector<prometheus::MetricFamily> GrpcMetrics::Collect() const {
  // Sums over the loops, in the shape of one loop.
  struct MethodSum {
    std::array<uint64_t, kCodes> calls{};
    std::array<uint64_t, kLatencyBuckets.size() + 1> buckets{};
    uint64_t nanos = 0;
  };
  std::vector<std::string> methods;
  std::vector<MethodSum> sums;
  std::array<uint64_t, 2> accepted{}, opened{}, closed{};
  std::array<uint64_t, kHandshakeFailures.size()> failed{};
  std::array<uint64_t, kReclaimReasons.size()> reclaimed{};
  uint64_t too_large = 0;
  std::array<uint64_t, kShedReasons.size()> shed{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copying the paths and summing under the lock lets the families be built afterwards without
    // holding it.
    methods = methods_;
    // One sum per served method plus a final one for kUnknownMethod.
    sums.resize(methods.size() + 1);
    for (const std::unique_ptr<Loop>& loop : loops_) {
      // A loop counts the methods served when it was made (never more than now), then the
      // calls that named none.
      for (size_t m = 0; m <= loop->served_; ++m) {
        const Loop::Method& in = loop->methods_[m];
        // A loop's last slot (m == served_) is its unknown-method slot and is added into the final
        // sum.
        MethodSum& out = sums[m < loop->served_ ? m : methods.size()];
        for (size_t c = 0; c < out.calls.size(); ++c) out.calls[c] += in.calls[c].Get();
        for (size_t b = 0; b < out.buckets.size(); ++b) out.buckets[b] += in.buckets[b].Get();
        out.nanos += in.nanos.Get();
      }
      for (size_t t = 0; t < 2; ++t) {
        // Closed first: a connection is counted closed only after it was counted opened, so
        // the open count read this way never goes below zero.
        closed[t] += loop->closed_[t].Get();
        opened[t] += loop->opened_[t].Get();
        accepted[t] += loop->accepted_[t].Get();
      }
      for (size_t r = 0; r < failed.size(); ++r) failed[r] += loop->handshakes_failed_[r].Get();
      too_large += loop->too_large_.Get();
      for (size_t r = 0; r < reclaimed.size(); ++r) reclaimed[r] += loop->reclaimed_[r].Get();
      for (size_t r = 0; r < shed.size(); ++r) shed[r] += loop->shed_[r].Get();
    }
  }

  const size_t method_count = methods.size() + 1;
  auto method_name = [&methods](size_t m) -> std::string_view {
    return m < methods.size() ? std::string_view(methods[m]) : kUnknownMethod;
  };

  std::vector<prometheus::MetricFamily> out;
  // Eight families are appended below.
  out.reserve(8);

  prometheus::MetricFamily calls =
      Family("kms_grpc_calls_total", "gRPC calls answered, by method and status code.",
             prometheus::MetricType::Counter);
  for (size_t m = 0; m < method_count; ++m) {
    for (size_t c = 0; c < kCodes; ++c) {
      // Every served method shows its OK series from the start; other series once they count.
      const bool always = m < methods.size() && c == 0;
      // With no calls yet a served method shows only code index 0, at zero, while the unknown
      // method shows nothing.
      if (sums[m].calls[c] == 0 && !always) continue;
      AddCounter(calls, {Label("code", rpc::kStatusCodeNames[c]), Label("method", method_name(m))},
                 sums[m].calls[c]);
    }
  }
  out.push_back(std::move(calls));

  prometheus::MetricFamily latency =
      Family("kms_grpc_call_duration_seconds",
             "Time from a call's request headers to its answer, by method.",
             prometheus::MetricType::Histogram);
  for (size_t m = 0; m < method_count; ++m) {
    uint64_t count = 0;
    for (uint64_t n : sums[m].buckets) count += n;
    // The unknown method gets a histogram only once it has a call; served methods always have one.
    if (m == methods.size() && count == 0) continue;
    prometheus::ClientMetric metric;
    metric.label = {Label("method", method_name(m))};
    metric.histogram.sample_count = count;
    // The sum is kept in integer nanoseconds and converted to seconds only here.
    metric.histogram.sample_sum = static_cast<double>(sums[m].nanos) / 1e9;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kLatencyBuckets.size(); ++b) {
      // Buckets are stored per range and made cumulative here: counts 2, 3, 0 in the first three
      // give bucket values 2, 5, 5.
      cumulative += sums[m].buckets[b];
      metric.histogram.bucket.push_back({cumulative, kLatencyBuckets[b]});
    }
    // The +Inf bucket equals the total count, which already includes the slot past the last bound.
    metric.histogram.bucket.push_back({count, std::numeric_limits<double>::infinity()});
    latency.metric.push_back(std::move(metric));
  }
  out.push_back(std::move(latency));

  prometheus::MetricFamily refused =
      Family("kms_grpc_request_messages_too_large_total",
             "Request messages refused because they exceed the size limit.",
             prometheus::MetricType::Counter);
  // A single unlabelled series.
  refused.metric.emplace_back().counter.value = static_cast<double>(too_large);
  out.push_back(std::move(refused));

  prometheus::MetricFamily accepted_family =
      Family("kms_grpc_connections_accepted_total", "gRPC connections accepted, by transport.",
             prometheus::MetricType::Counter);
  prometheus::MetricFamily open_family =
      Family("kms_grpc_connections_open", "gRPC connections open now, by transport.",
             prometheus::MetricType::Gauge);
  for (size_t t = 0; t < 2; ++t) {
    AddCounter(accepted_family, {Label("transport", kTransports[t])}, accepted[t]);
    prometheus::ClientMetric o;
    o.label = {Label("transport", kTransports[t])};
    // Opened and closed are read at slightly different moments; a difference below zero is
    // exported as 0.
    o.gauge.value = opened[t] >= closed[t] ? static_cast<double>(opened[t] - closed[t]) : 0.0;
    open_family.metric.push_back(std::move(o));
  }
  out.push_back(std::move(accepted_family));
  out.push_back(std::move(open_family));

  out.push_back(ByReason("kms_grpc_tls_handshakes_failed_total",
                         "TLS handshakes that failed, by reason.", kHandshakeFailures, failed));
  out.push_back(ByReason(
      "kms_grpc_connections_closed_total",
      "gRPC connections the server closed of its own accord to free their descriptors, by reason.",
      kReclaimReasons, reclaimed));
  out.push_back(ByReason("kms_grpc_streams_shed_total",
                         "gRPC calls given up before their request ended, by reason: the request "
                         "buffer budget ran out, the request did not arrive in time, or the "
                         "client left too many replies unread.",
                         kShedReasons, shed));
  return out;
}

}  // namespace kms::app::metrics
