/*
 * Tests App's start and shutdown against a fake Consul agent on loopback: a full start and
 * graceful shutdown with Consul off and on, the error prefixes of failing Consul and logger
 * stages, and StartServingTask handing a serve error to its handler. Each case builds its own
 * Config from LoopbackConfig and keeps it alive past the App, which holds only a reference. The
 * Consul checks read what the fake agent has registered and the requests it recorded.
 */
#include "internal/app/app.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/consul/testing/fake_agent.h"

namespace kms::app {
namespace {

using consul::testing::FakeAgent;

// A configuration on loopback with ephemeral ports. It outlives the App built on it, whose
// destructor stops the serving threads that read it.
std::unique_ptr<configs::Config> LoopbackConfig() {
  auto config = std::make_unique<configs::Config>();
  // The id DeregisterConsul removes through the agent at shutdown.
  config->service_node_id = "3c0f9a5e-7d21-4b8e-a0c4-5f6e7d8c9b0a";
  config->records_master_key_secret = "secret";
  config->records_pepper = "TestPepper0123456789";
  config->grpc.host = "127.0.0.1";
  config->http.host = "127.0.0.1";
  config->log.level = 2;
  config->consul.service_group = "kms";
  // With no service address set, the registered address is this interface's IPv4.
  config->consul.service_iface = "lo";
  config->consul.service_check_protocol = "http";
  config->consul.service_check_endpoint = "/ping";
  return config;
}

TEST(AppTest, StartAndShutDown) {
  auto agent = FakeAgent::Start();
  ASSERT_TRUE(agent.ok()) << agent.status();
  struct Case {
    std::string name;
    bool consul;
  };
  const std::vector<Case> cases = {{"consul off", false}, {"consul on", true}};
  // One agent serves every case, so its requests are cleared each round and the last check sees
  // only this case's traffic.
  for (const auto& c : cases) {
    (*agent)->ClearRequests();
    std::unique_ptr<configs::Config> config = LoopbackConfig();
    config->consul.enabled = c.consul;
    config->consul.agent_http_addr = (*agent)->address();
    std::unique_ptr<App> app = NewApp(*config);
    ASSERT_NE(app, nullptr) << c.name;
    absl::Status started = app->Start();
    EXPECT_TRUE(started.ok()) << c.name << ": " << started;
    // With Consul on, Start returns only after both listeners opened and registration finished, so
    // the instance is already listed.
    EXPECT_EQ((*agent)->Instances().size(), c.consul ? 1u : 0u) << c.name;
    app->GracefulDown();
    // GracefulDown deregisters through the local agent; with Consul off no request reaches it at
    // all.
    EXPECT_TRUE((*agent)->Instances().empty()) << c.name;
    EXPECT_EQ((*agent)->Requests().empty(), !c.consul) << c.name;
  }
}

TEST(AppTest, ConsulStageFailures) {
  auto agent = FakeAgent::Start();
  ASSERT_TRUE(agent.ok()) << agent.status();
  const absl::StatusOr<std::string> unreachable = consul::testing::StoppedAgentAddress();
  ASSERT_TRUE(unreachable.ok()) << unreachable.status();
  struct Case {
    std::string name;
    std::string address;
    std::string iface;
    std::string want;  // prefix of Start's error
  };
  // Each prefix is Start's "init consul" wrapping followed by the phrase of the InitConsul step
  // that failed.
  const std::vector<Case> cases = {
      {"bad scheme", "ftp://x", "lo",
       "init consul: connect to consul: Unknown protocol scheme: ftp"},
      {"unknown interface", (*agent)->address(), "nope0",
       "init consul: resolve address of ServiceIface: no ipv4 found on nope0 interface"},
      {"agent unreachable", *unreachable, "lo", "init consul: register at consul: GET \"http://"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<configs::Config> config = LoopbackConfig();
    config->consul.enabled = true;
    config->consul.agent_http_addr = c.address;
    config->consul.service_iface = c.iface;
    std::unique_ptr<App> app = NewApp(*config);
    absl::Status s = app->Start();
    EXPECT_THAT(std::string(s.message()), ::testing::StartsWith(c.want)) << c.name;
  }
  // Only the interface case targets the running agent, and it fails before any request is expected
  // to have reached it.
  EXPECT_TRUE((*agent)->Requests().empty());
}

TEST(AppTest, LoggerStageFailureStopsStart) {
  configs::Config config;
  config.records_master_key_secret = "secret";
  config.log.write_to_file = true;  // and no path
  std::unique_ptr<App> app = NewApp(config);
  // The logger stage fails first, so no server is built and no serving thread started.
  absl::Status s = app->Start();
  EXPECT_EQ(std::string(s.message()), "init logger: empty logs file path");
}

TEST(StartServingTaskTest, ServerErrorReachesTheHandler) {
  struct Case {
    std::string name;
    absl::Status serve_result;
  };
  const std::vector<Case> cases = {
      {"listen failure", absl::UnknownError("listen tcp :1: bind: permission denied")},
      {"other code kept", absl::InternalError("serve: broken")},
  };
  for (const auto& c : cases) {
    std::promise<absl::Status> reported;
    absl::StatusOr<std::thread> thread = StartServingTask(
        [&] { return c.serve_result; }, [&](const absl::Status& s) { reported.set_value(s); });
    ASSERT_TRUE(thread.ok()) << c.name;
    std::future<absl::Status> got = reported.get_future();
    // Only a guard against hanging forever; the wait length is not what is tested.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    // The handler receives the serve status unchanged, code and message alike.
    EXPECT_EQ(got.get(), c.serve_result) << c.name;
    thread->join();
  }
}

}  // namespace
}  // namespace kms::app
