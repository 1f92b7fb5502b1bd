// One registration step against the fake agent on loopback: the catalog lists one other
// instance (so one health query follows) and not this one (so it registers). Between steps the
// fake drops the instance again, outside the timing.
//
// "CPU" is the calling thread's CPU time, which is all the client spends: libcurl runs on the
// caller and starts no thread for an IP address. The _Process variant adds the fake agent's
// threads in the same process.
#include <benchmark/benchmark.h>

#include <chrono>

#include "pkg/consul/consul.h"
#include "pkg/consul/testing/fake_agent.h"

namespace {

using kms::consul::testing::FakeAgent;

void RegistrationStep(benchmark::State& state) {
  auto agent = *FakeAgent::Start();
  kms::consul::testing::FakeInstance other;
  other.id = "other";
  other.name = "kms";
  other.address = "10.0.0.9";
  other.port = 9090;
  other.checks = {{"service:other", "check", "passing", "other"}};
  agent->AddInstance(other);

  kms::consul::Settings settings;
  settings.address = agent->address();
  auto log = *kms::logger::NewLogger({.level = 1});
  kms::consul::Surroundings quiet;
  quiet.env = [](const std::string&) { return std::nullopt; };
  auto client = kms::consul::New(settings, log, quiet);
  if (!client->Connect().ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  kms::consul::Service own{
      .id = "0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70",
      .name = "kms",
      .port = 9090,
      .address = "10.0.0.5",
      .tags = {"version-1.4.2"},
      .meta = {
          {"version", "1.4.2"}, {"organization", "acme"}, {"deploy_at", "2024-05-01T10:00:00Z"}}};
  kms::consul::HkSettings check{
      .name = "kms check",
      .http = "http://10.0.0.5:8080/ping?service_node_id=0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70",
      .timeout = "1s",
      .interval = "5s",
      .deregister_after = "1m",
      .status = "passing"};
  for (auto _ : state) {
    if (!client->RegisterAndRemoveDuplicates({own, check}, std::chrono::nanoseconds(0)).ok()) {
      state.SkipWithError("registration step failed");
      return;
    }
    state.PauseTiming();
    agent->RemoveInstance(own.id);
    agent->ClearRequests();
    state.ResumeTiming();
  }
  state.counters["connections"] = agent->Connections();
}
BENCHMARK(RegistrationStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(RegistrationStep)
    ->Name("RegistrationStep_Process")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
