// What the metrics cost: counting one answered call on its event loop (the call path's share)
// and a scrape of a registry in which every series exists (goal: under a millisecond).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/app/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
using kms::app::metrics::Metrics;
using kms::app::metrics::MetricsSources;

constexpr char kMethod[] = "/kms.KmsService/GetRecordsMasterKey";
// The one method the server registers.
const kms::rpc::ObservedMethod kServed{0, kMethod};

MetricsSources Sources() {
  MetricsSources s;
  s.version = "1.2.3";
  s.started = std::chrono::system_clock::now();
  s.http_routes = {"/service-info", "/ping", "/metrics"};
  s.dropped_log_entries = [] { return uint64_t{3}; };
  return s;
}

void BM_CountCall(benchmark::State& state) {
  Metrics m(Sources());
  m.grpc().MethodsRegistered({&kServed, 1});
  kms::rpc::LoopObserver* loop = m.grpc().NewLoop();
  for (auto _ : state) {
    loop->CallEnded(&kServed, absl::StatusCode::kOk, 180us);
  }
}
BENCHMARK(BM_CountCall);

// Everything metrics add to one call: the clock read when its headers begin, the one when it is
// answered, and the count.
void BM_CallPathShare(benchmark::State& state) {
  Metrics m(Sources());
  m.grpc().MethodsRegistered({&kServed, 1});
  kms::rpc::LoopObserver* loop = m.grpc().NewLoop();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    loop->CallEnded(&kServed, absl::StatusCode::kOk, std::chrono::steady_clock::now() - started);
  }
}
BENCHMARK(BM_CallPathShare);

// Every series the service can show: each status code for the served method and for unknown
// methods, every latency bucket, both transports, every handshake reason, each route with the
// statuses it can answer, Consul outcomes; counted on as many loops as a large machine runs.
void BM_ScrapeEverySeries(benchmark::State& state) {
  Metrics m(Sources());
  m.grpc().MethodsRegistered({&kServed, 1});
  const int loops = static_cast<int>(state.range(0));
  for (int l = 0; l < loops; ++l) {
    kms::rpc::LoopObserver* loop = m.grpc().NewLoop();
    for (int code = 0; code <= 16; ++code) {
      for (std::chrono::microseconds elapsed :
           {10us, 60us, 200us, 700us, 2000us, 20000us, 300000us, 2000000us}) {
        loop->CallEnded(&kServed, static_cast<absl::StatusCode>(code), elapsed);
        loop->CallEnded(nullptr, static_cast<absl::StatusCode>(code), elapsed);
      }
    }
    loop->ConnectionOpened(false);
    loop->ConnectionOpened(true);
    loop->MessageTooLarge();
    for (auto reason :
         {kms::rpc::HandshakeFailure::kNoCertificate, kms::rpc::HandshakeFailure::kUnknownCa,
          kms::rpc::HandshakeFailure::kProtocolVersion, kms::rpc::HandshakeFailure::kOther}) {
      loop->HandshakeFailed(reason);
    }
  }
  for (kms::http::RouteId route :
       {kms::http::RouteId{0}, kms::http::RouteId{1}, kms::http::RouteId{2}, kms::http::kNoRoute}) {
    for (int status : {200, 204, 400, 404, 405, 500}) m.http().Record(route, status);
  }
  m.RegistrationStepDone(absl::OkStatus());
  m.RegistrationStepDone(absl::UnavailableError("down"));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = m.Scrape();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeEverySeries)->Arg(2)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
