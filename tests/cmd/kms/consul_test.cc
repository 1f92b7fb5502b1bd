// The built kms binary registering itself with a fake Consul agent on loopback (interface "lo"):
// what it registers, its check, stale entries, re-registration, deregistration at SIGTERM, and
// the start failures of the Consul stage, and an agent that hangs, answers slowly or lists
// entries without a health entry; the check's timings, an address given instead of the
// interface's, and the ACL token read from CONSUL_HTTP_TOKEN_FILE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/consul/testing/fake_agent.h"
#include "tests/support/kms_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using kms::consul::testing::FakeAgent;
using kms::consul::testing::FakeInstance;
using kms::consul::testing::RecordedRequest;
using kms::consul::testing::ScriptedReply;
using kms::testing::FreePort;
using kms::testing::KmsProcess;
using kms::testing::ProcessOutcome;
using kms::testing::WithoutTimestamps;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = KMS_BINARY;
const std::string kSecret = "consul-e2e-master-secret-do-not-print";
const std::string kPepper = "TestPepper0123456789";
constexpr std::chrono::seconds kGuard{30};  // only against hanging

// The status code of GET `target` on 127.0.0.1:`port`, or -1.
int HttpGetStatus(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(reply.substr(9, 3));
}

size_t CountRequests(const std::vector<RecordedRequest>& rs, const std::string& method,
                     const std::string& path) {
  return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const RecordedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// Polls `done` until it holds or the guard passes.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class KmsConsulTest : public kms::testing::TempDirTest {
 protected:
  KmsConsulTest() : TempDirTest("kms_consul_test_") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    auto agent = FakeAgent::Start();
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
    http_port_ = FreePort();
    grpc_port_ = FreePort();
  }

  // `more` adds lines to the consul section ("  key: value\n").
  std::string config(const std::string& agent_address, const std::string& iface,
                     const std::string& re_register, const std::string& more = "") {
    const std::string path = dir_ + "/kms.yaml";
    std::ofstream(path) << "serviceVersion: \"1.2.3\"\n"
                           "organization: acme\n"
                           "recordsMasterKeySecret: "
                        << kSecret
                        << "\n"
                           "http: {host: 127.0.0.1, port: "
                        << http_port_
                        << "}\n"
                           "grpc: {host: 127.0.0.1, port: "
                        << grpc_port_
                        << "}\n"
                           "consul:\n"
                           "  enabled: true\n"
                           "  agentHTTPAddr: \""
                        << agent_address
                        << "\"\n"
                           "  serviceGroup: kms-e2e\n"
                           "  serviceIface: "
                        << iface
                        << "\n"
                           "  serviceCheckProtocol: http\n"
                           "  serviceCheckEndpoint: /ping\n"
                           "  reRegisterTime: "
                        << re_register << "\n"
                        << more;
    return path;
  }

  std::unique_ptr<KmsProcess> start(const std::string& config_path,
                                    std::map<std::string, std::string> env = {}) {
    env["RECORDS_PEPPER"] = kPepper;
    return KmsProcess::Start(kBinary, {"-config", config_path}, env);
  }

  static void ExpectNoSecret(const ProcessOutcome& o) {
    for (const std::string* s : {&o.out, &o.err}) {
      EXPECT_THAT(*s, Not(HasSubstr(kSecret)));
      EXPECT_THAT(*s, Not(HasSubstr(kPepper)));
    }
  }

  // Stops `kms` with SIGTERM and checks that it exited 0 once instance `id` was deregistered,
  // printing no secret; returns what it wrote.
  static ProcessOutcome StopAndExpectDeregistered(KmsProcess& kms, const std::string& id) {
    kms.Signal(SIGTERM);
    ProcessOutcome o = kms.Finish();
    ExpectNoSecret(o);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr("\"msg\":\"deregister service " + id + " complete\""));
    return o;
  }

  std::unique_ptr<FakeAgent> agent_;
  int http_port_ = 0;
  int grpc_port_ = 0;
};

TEST_F(KmsConsulTest, RegistersReRegistersAndDeregistersAtSigterm) {
  // A process that served this address and port before and died without deregistering.
  FakeInstance stale;
  stale.id = "stale-instance";
  stale.name = "kms-e2e";
  stale.address = "127.0.0.1";
  stale.port = grpc_port_;
  stale.node = "old-node";
  stale.checks = {{"service:stale-instance", "kms-e2e check", "critical", "stale-instance"}};
  agent_->AddInstance(stale);

  auto kms = start(config(agent_->address(), "lo", "200ms"));
  ASSERT_NE(kms, nullptr);
  ASSERT_TRUE(kms->WaitServing()) << kms->Err();

  // At start: the stale entry removed (from the catalog: the local agent does not hold it), then
  // this instance registered.
  std::vector<RecordedRequest> seen = agent_->Requests();
  std::vector<std::string> order;
  for (const auto& r : seen) order.push_back(r.method + " " + r.path);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(order.begin(), order.begin() + 5),
      (std::vector<std::string>{"GET /v1/catalog/service/kms-e2e", "GET /v1/health/service/kms-e2e",
                                "GET /v1/agent/services", "PUT /v1/catalog/deregister",
                                "PUT /v1/agent/service/register"}));
  EXPECT_EQ(seen[3].body,
            R"({"Node":"old-node","Datacenter":"","ServiceID":"stale-instance","CheckID":""})");
  // The reader may not have caught up with everything written before the signal handlers.
  EXPECT_TRUE(kms->WaitFor([](const std::string&, const std::string& err) {
    return WithoutTimestamps(err).find(
               "<ts> consul-service-instance deregistered id=stale-instance \n") !=
           std::string::npos;
  })) << kms->Err();

  const RecordedRequest& reg = seen[4];
  EXPECT_EQ(reg.raw_query, "replace-existing-checks=true");
  const nlohmann::json body = nlohmann::json::parse(reg.body);
  const std::string id = body.at("ID");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}"));
  const std::string check_url =
      "http://127.0.0.1:" + std::to_string(http_port_) + "/ping?service_node_id=" + id;
  const std::string deploy_at = body.at("Meta").at("deploy_at");
  EXPECT_THAT(deploy_at,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                      "(Z|[-+][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(reg.body, "{\"ID\":\"" + id +
                          "\",\"Name\":\"kms-e2e\",\"Tags\":[\"version-1.2.3\"],\"Port\":" +
                          std::to_string(grpc_port_) +
                          ",\"Address\":\"127.0.0.1\",\"Meta\":{\"deploy_at\":\"" + deploy_at +
                          "\",\"organization\":\"acme\",\"version\":\"1.2.3\"},\"Check\":{"
                          "\"Name\":\"kms-e2e check\",\"Interval\":\"5s\",\"Timeout\":\"1s\","
                          "\"HTTP\":\"" +
                          check_url +
                          "\",\"Status\":\"passing\",\"DeregisterCriticalServiceAfter\":\"1m\"},"
                          "\"Checks\":null}");

  // The check the agent would run answers 204 for this instance only.
  EXPECT_EQ(HttpGetStatus(http_port_, "/ping?service_node_id=" + id), 204);
  EXPECT_EQ(HttpGetStatus(http_port_, "/ping?service_node_id=stale-instance"), 400);

  // The agent drops the instance (its check stayed critical): it comes back.
  ASSERT_TRUE(agent_->RemoveInstance(id));
  EXPECT_TRUE(agent_->WaitFor(
      [](const auto& rs) { return CountRequests(rs, "PUT", "/v1/agent/service/register") >= 2; },
      kGuard));
  EXPECT_TRUE(Eventually([&] {
    auto in = agent_->Instances();
    return std::any_of(in.begin(), in.end(), [&](const FakeInstance& i) { return i.id == id; });
  }));

  // SIGTERM: the entry is removed through the agent that holds it, and neither a later
  // repetition nor the agent's next sync puts it back.
  StopAndExpectDeregistered(*kms, id);
  for (const FakeInstance& in : agent_->Instances()) EXPECT_NE(in.id, id);
  seen = agent_->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method + " " + seen.back().path, "PUT /v1/agent/service/deregister/" + id);
  agent_->SyncAntiEntropy();
  for (const FakeInstance& in : agent_->Instances()) EXPECT_NE(in.id, id);
}

// The agent holds what was registered through it and puts it back into the catalog at its next
// sync unless it was deregistered through the agent itself: at start the entry a killed process
// left on this address and port through the same agent, at SIGTERM the own one.
TEST_F(KmsConsulTest, DeregistrationsHoldAcrossTheAgentsSync) {
  FakeInstance earlier;
  earlier.id = "killed-instance";
  earlier.name = "kms-e2e";
  earlier.address = "127.0.0.1";
  earlier.port = grpc_port_;
  earlier.checks = {{"service:killed-instance", "kms-e2e check", "critical", "killed-instance"}};
  agent_->AddInstance(earlier, /*held_by_agent=*/true);

  auto kms = start(config(agent_->address(), "lo", "0s"));
  ASSERT_NE(kms, nullptr);
  ASSERT_TRUE(kms->WaitServing()) << kms->Err();
  ASSERT_EQ(agent_->Instances().size(), 1u);
  const std::string id = agent_->Instances().front().id;
  ASSERT_NE(id, earlier.id);
  EXPECT_EQ(
      CountRequests(agent_->Requests(), "PUT", "/v1/agent/service/deregister/killed-instance"), 1u);
  EXPECT_EQ(CountRequests(agent_->Requests(), "PUT", "/v1/catalog/deregister"), 0u);
  agent_->SyncAntiEntropy();
  ASSERT_EQ(agent_->Instances().size(), 1u) << "the killed process's entry came back";
  EXPECT_EQ(agent_->Instances().front().id, id);

  const ProcessOutcome o = StopAndExpectDeregistered(*kms, id);
  agent_->SyncAntiEntropy();
  EXPECT_TRUE(agent_->Instances().empty());
  EXPECT_TRUE(agent_->LocalServices().empty());
  EXPECT_THAT(o.out, Not(HasSubstr("error deregister service")));
}

TEST_F(KmsConsulTest, ConsulStageFailuresEndTheStart) {
  const absl::StatusOr<std::string> unreachable = kms::consul::testing::StoppedAgentAddress();
  ASSERT_TRUE(unreachable.ok()) << unreachable.status();
  struct Case {
    std::string name;
    std::string address;
    std::string iface;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"agent unreachable", *unreachable, "lo",
       "<ts> failed to start app: init consul: register at consul: GET \"http://" + *unreachable +
           "/v1/catalog/service/kms-e2e\": "},
      {"unknown interface", agent_->address(), "nope0",
       "<ts> failed to start app: init consul: resolve address of ServiceIface: no ipv4 found on "
       "nope0 interface\n"},
  };
  for (const auto& c : cases) {
    auto kms = start(config(c.address, c.iface, "0s"));
    ASSERT_NE(kms, nullptr);
    ProcessOutcome o = kms->Finish();
    ExpectNoSecret(o);
    EXPECT_TRUE(o.exited) << c.name;
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_THAT(WithoutTimestamps(o.err), HasSubstr(c.want_err)) << c.name;
  }
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(KmsConsulTest, NoRegistrationWhenAListenerCannotOpen) {
  // Hold the gRPC port: the listener fails and the process must not register.
  int held = 0;
  const kms::testing::Fd holder = kms::testing::Listen(grpc_port_, &held);
  ASSERT_GE(holder.get(), 0);
  auto kms = start(config(agent_->address(), "lo", "0s"));
  ASSERT_NE(kms, nullptr);
  ProcessOutcome o = kms->Finish();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, HasSubstr("failed to start grpc server: create grpc listener"));
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(KmsConsulTest, AHangingAgentFailsTheStartAtTheStepDeadline) {
  // Accepts the connection and never answers the catalog query.
  ScriptedReply hang;
  hang.status = 200;
  hang.hang = true;
  agent_->Script("GET", "/v1/catalog/service/", hang);
  // The deadline shortened from 30 s so the test need not wait for it.
  auto kms = start(config(agent_->address(), "lo", "30s", "  requestTimeout: 1500ms\n"));
  ASSERT_NE(kms, nullptr);
  ProcessOutcome o = kms->Finish();
  agent_->ReleaseHangs();
  ExpectNoSecret(o);
  EXPECT_FALSE(o.timed_out);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(
      WithoutTimestamps(o.err),
      HasSubstr("<ts> failed to start app: init consul: register at consul: GET \"http://" +
                agent_->address() + "/v1/catalog/service/kms-e2e\": request deadline exceeded\n"));
  EXPECT_TRUE(agent_->Instances().empty());
}

TEST_F(KmsConsulTest, ForeignEntriesWithoutHealthEntryAreSkipped) {
  // Registered by hand without a check; the health query does not list it.
  FakeInstance by_hand;
  by_hand.id = "registered-by-hand";
  by_hand.name = "kms-e2e";
  by_hand.address = "10.1.2.3";
  by_hand.port = 9090;
  by_hand.has_health_entry = false;
  agent_->AddInstance(by_hand);

  auto kms = start(config(agent_->address(), "lo", "0s"));
  ASSERT_NE(kms, nullptr);
  ASSERT_TRUE(kms->WaitServing()) << kms->Err();
  std::string id;
  for (const FakeInstance& in : agent_->Instances()) {
    if (in.id != by_hand.id) id = in.id;
  }
  ASSERT_FALSE(id.empty());

  StopAndExpectDeregistered(*kms, id);
  std::vector<std::string> left;
  for (const FakeInstance& in : agent_->Instances()) left.push_back(in.id);
  EXPECT_EQ(left, std::vector<std::string>{by_hand.id});
}

TEST_F(KmsConsulTest, SigtermDuringASlowReRegistrationStillDeregisters) {
  auto kms = start(config(agent_->address(), "lo", "200ms"));
  ASSERT_NE(kms, nullptr);
  ASSERT_TRUE(kms->WaitServing()) << kms->Err();
  ASSERT_EQ(agent_->Instances().size(), 1u);
  const std::string id = agent_->Instances().front().id;

  // The agent slows down; SIGTERM comes while a re-registration round waits for it. The round
  // alone would take 2.4 s and the deregistration 3.6 s: together beyond the 5 s budget.
  agent_->SetDelay(std::chrono::milliseconds(1200));
  const size_t before = agent_->Requests().size();
  ASSERT_TRUE(agent_->WaitFor([&](const auto& rs) { return rs.size() > before; }, kGuard));
  ProcessOutcome o = StopAndExpectDeregistered(*kms, id);
  EXPECT_THAT(o.out, Not(HasSubstr("error get service")));
  EXPECT_THAT(o.err, Not(HasSubstr("error reregister service")));
  EXPECT_TRUE(agent_->Instances().empty());
}

// The check's timings and the registered address come from the settings; the address wins over
// an interface this host does not have.
TEST_F(KmsConsulTest, CheckTimingsAndServiceAddressFromTheSettings) {
  auto kms = start(config(agent_->address(), "nope0", "0s",
                          "  checkInterval: 10s\n"
                          "  checkTimeout: 1.5s\n"
                          "  deregisterCriticalServiceAfter: 0s\n"
                          "  serviceAddress: kms-e2e.internal\n"));
  ASSERT_NE(kms, nullptr);
  ASSERT_TRUE(kms->WaitServing()) << kms->Err();
  const std::vector<RecordedRequest> seen = agent_->Requests();
  auto reg = std::find_if(seen.begin(), seen.end(), [](const RecordedRequest& r) {
    return r.method == "PUT" && r.path == "/v1/agent/service/register";
  });
  ASSERT_NE(reg, seen.end());
  const nlohmann::json body = nlohmann::json::parse(reg->body);
  const std::string id = body.at("ID");
  const std::string deploy_at = body.at("Meta").at("deploy_at");
  EXPECT_EQ(reg->body,
            "{\"ID\":\"" + id + "\",\"Name\":\"kms-e2e\",\"Tags\":[\"version-1.2.3\"],\"Port\":" +
                std::to_string(grpc_port_) +
                ",\"Address\":\"kms-e2e.internal\",\"Meta\":{\"deploy_at\":\"" + deploy_at +
                "\",\"organization\":\"acme\",\"version\":\"1.2.3\"},\"Check\":{"
                "\"Name\":\"kms-e2e check\",\"Interval\":\"10s\",\"Timeout\":\"1.5s\","
                "\"HTTP\":\"http://kms-e2e.internal:" +
                std::to_string(http_port_) + "/ping?service_node_id=" + id +
                "\",\"Status\":\"passing\"},\"Checks\":null}");

  kms->Signal(SIGTERM);
  ProcessOutcome o = kms->Finish();
  ExpectNoSecret(o);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("\"msg\":\"deregister service " + id + " complete\""));
  EXPECT_TRUE(agent_->Instances().empty());
}

// With neither consul.token nor CONSUL_HTTP_TOKEN, the token comes from the file
// CONSUL_HTTP_TOKEN_FILE names, trimmed; it travels in its header only and is never printed.
TEST_F(KmsConsulTest, TokenFromTheTokenFile) {
  const std::string token = "9d3c0f7e-token-from-file-5a1b";
  const std::string file = dir_ + "/consul-token";
  std::ofstream(file) << "  " << token << "\n";
  auto kms = start(config(agent_->address(), "lo", "0s"), {{"CONSUL_HTTP_TOKEN_FILE", file}});
  ASSERT_NE(kms, nullptr);
  ASSERT_TRUE(kms->WaitServing()) << kms->Err();
  kms->Signal(SIGTERM);
  ProcessOutcome o = kms->Finish();
  EXPECT_EQ(o.status, 0);
  const std::vector<RecordedRequest> seen = agent_->Requests();
  ASSERT_GE(seen.size(), 3u);  // catalog query, registration, and the deregistration's query
  for (const RecordedRequest& r : seen) {
    EXPECT_EQ(r.headers.at("x-consul-token"), token) << r.method << " " << r.path;
  }
  EXPECT_THAT(o.out + o.err, Not(HasSubstr(token)));
}

// Start failures of the new inputs: each names what is wrong, shows no token, and nothing
// reaches the agent.
TEST_F(KmsConsulTest, TokenFileAndServiceAddressFailures) {
  const std::string token = "0e2f-secret-token-in-a-bad-file";
  const std::string empty_file = dir_ + "/empty-token";
  std::ofstream(empty_file) << " \n";
  const std::string split_file = dir_ + "/split-token";
  std::ofstream(split_file) << token << "\nX-Injected: 1\n";
  struct Case {
    std::string name;
    std::string more;
    std::map<std::string, std::string> env;
    std::string want_err;
  };
  const std::string prefix = "<ts> failed to start app: init consul: ";
  const std::vector<Case> cases = {
      {"token file missing",
       "",
       {{"CONSUL_HTTP_TOKEN_FILE", dir_ + "/none"}},
       prefix + "connect to consul: read CONSUL_HTTP_TOKEN_FILE: open " + dir_ +
           "/none: no such file or directory\n"},
      {"token file of white space",
       "",
       {{"CONSUL_HTTP_TOKEN_FILE", empty_file}},
       prefix + "connect to consul: read CONSUL_HTTP_TOKEN_FILE: " + empty_file +
           ": file holds no token\n"},
      {"token file that would split the header",
       "",
       {{"CONSUL_HTTP_TOKEN_FILE", split_file}},
       prefix + "connect to consul: invalid X-Consul-Token header value: the token holds a "
                "control character\n"},
      {"service address with a port",
       "  serviceAddress: 10.1.2.3:9090\n",
       {},
       prefix + "check ServiceAddress: \"10.1.2.3:9090\" is not a host: it holds a port "
                "(registered is grpc.port, checked is http.port)\n"},
  };
  for (const auto& c : cases) {
    auto kms = start(config(agent_->address(), "lo", "0s", c.more), c.env);
    ASSERT_NE(kms, nullptr) << c.name;
    ProcessOutcome o = kms->Finish();
    ExpectNoSecret(o);
    EXPECT_TRUE(o.exited) << c.name;
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_THAT(WithoutTimestamps(o.err), HasSubstr(c.want_err)) << c.name;
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(token.substr(0, 12)))) << c.name;
  }
  EXPECT_TRUE(agent_->Requests().empty());
}

}  // namespace
