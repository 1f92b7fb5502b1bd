// The built kms binary stopping with and without grpc.shutdownGracePeriod: under steady load from
// grpc++ clients balancing over two instances, how many calls fail when one of them gets
// SIGTERM; a second signal ending the wait for a call that never completes; HTTP keep-alive
// connections ending after their reply; and the standard health service as a grpc++ client sees
// it, before and after the signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "kms/health.grpc.pb.h"
#include "kms/kms.grpc.pb.h"
#include "pkg/consul/testing/fake_agent.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "tests/support/kms_process.h"
#include "tests/support/known_answer.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using ::grpc::health::v1::Health;
using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using kms::testing::FreePort;
using kms::testing::KmsProcess;
using kms::testing::ProcessOutcome;

const std::string kBinary = KMS_BINARY;
const std::string kSecret = "drain-test-master-secret";
const std::string kPepper = "DrainPepper012345678";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One running instance on free loopback ports.
struct Instance {
  std::unique_ptr<KmsProcess> process;
  int grpc_port = 0;
  int http_port = 0;
};

class KmsDrainTest : public kms::testing::TempDirTest {
 protected:
  KmsDrainTest() : TempDirTest("kms_drain_test_") {}

  // Starts kms with `grpc_extra` inside its grpc section and `extra` after it, and waits until
  // both listeners are open and termination signals are caught.
  Instance Start(const std::string& grpc_extra, const std::string& extra = "") {
    Instance in;
    in.grpc_port = FreePort();
    in.http_port = FreePort();
    const std::string path = dir_ + "/kms" + std::to_string(++configs_) + ".yaml";
    std::ofstream(path) << "serviceVersion: 1.0.0\n"
                        << "recordsMasterKeySecret: " << kSecret << "\n"
                        << "http: {host: 127.0.0.1, port: " << in.http_port << "}\n"
                        << "grpc: {host: 127.0.0.1, port: " << in.grpc_port
                        << (grpc_extra.empty() ? "" : ", " + grpc_extra) << "}\n"
                        << extra;
    in.process = KmsProcess::Start(kBinary, {"-config", path}, {{"RECORDS_PEPPER", kPepper}});
    EXPECT_NE(in.process, nullptr);
    if (in.process == nullptr) return in;
    EXPECT_TRUE(in.process->WaitFor([](const std::string& out, const std::string&) {
      return out.find("Start serve GRPC at") != std::string::npos &&
             out.find("http server started on") != std::string::npos;
    })) << in.process->Out()
        << in.process->Err();
    EXPECT_TRUE(in.process->WaitServing()) << in.process->Out() << in.process->Err();
    return in;
  }

  int configs_ = 0;
};

// Steady load: `channels` grpc++ channels, each its own connections, balancing round robin over
// `ports`, each driven by `threads_per_channel` threads calling GetRecordsMasterKey back to back
// and checking the pair. Stops by itself after kLoadLimit, or when Stop is called.
class Load {
 public:
  static constexpr auto kLoadLimit = std::chrono::seconds(30);

  Load(const std::vector<int>& ports, int channels, int threads_per_channel) {
    std::string target = "ipv4:";
    for (size_t i = 0; i < ports.size(); ++i) {
      target += (i > 0 ? "," : "") + std::string("127.0.0.1:") + std::to_string(ports[i]);
    }
    const kms::testing::HexKeyPair want = kms::testing::KnownAnswer(kSecret, kPepper, "org-drain");
    const auto until = Clock::now() + kLoadLimit;
    for (int c = 0; c < channels; ++c) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetServiceConfigJSON(R"({"loadBalancingConfig": [{"round_robin": {}}]})");
      auto stub = std::shared_ptr<kms::KmsService::Stub>(kms::KmsService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
      for (int t = 0; t < threads_per_channel; ++t) {
        threads_.emplace_back([this, stub, want, until] {
          while (!stop_.load() && Clock::now() < until) {
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
            kms::GetRecordsMasterKeyRequest request;
            request.set_organizationid("org-drain");
            kms::GetRecordsMasterKeyResponse response;
            const grpc::Status s = stub->GetRecordsMasterKey(&ctx, request, &response);
            if (s.ok() && response.key() == want.key && response.initvector() == want.iv) {
              ok_.fetch_add(1);
              continue;
            }
            failed_.fetch_add(1);
            std::lock_guard lock(mu_);
            if (failures_.size() < 5) {
              failures_.push_back(
                  s.ok() ? "wrong pair" : std::to_string(s.error_code()) + " " + s.error_message());
            }
          }
        });
      }
    }
  }
  ~Load() { Stop(); }

  // Waits until `n` calls have succeeded in all (bounded by the load's own limit).
  bool WaitSucceeded(int64_t n) {
    while (ok_.load() < n) {
      if (failed_.load() > 0 || stop_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int64_t ok() const { return ok_.load(); }
  int64_t failed() const { return failed_.load(); }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ok_{0};
  std::atomic<int64_t> failed_{0};
  std::mutex mu_;
  std::vector<std::string> failures_;  // guarded by mu_; the first few
  std::vector<std::thread> threads_;
};

TEST_F(KmsDrainTest, CallsFailedAtSigtermUnderLoad) {
  struct Case {
    std::string name;
    std::string period;
    bool drains;
  };
  const std::vector<Case> cases = {
      {"with a grace period", "10s", true},
      {"without one (calls in flight are cut off)", "0s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The instance that stops, and the one its callers move to.
    Instance stopping = Start("shutdownGracePeriod: " + c.period);
    Instance staying = Start("");
    ASSERT_NE(stopping.process, nullptr);
    ASSERT_NE(staying.process, nullptr);
    Load load({stopping.grpc_port, staying.grpc_port}, 4, 2);
    ASSERT_TRUE(load.WaitSucceeded(2000)) << testing::PrintToString(load.failures());
    const int64_t before = load.ok();
    const Clock::time_point signalled = Clock::now();
    stopping.process->Signal(SIGTERM);
    const ProcessOutcome stopped = stopping.process->Finish();
    const Clock::duration to_exit = Clock::now() - signalled;
    // The callers carry on with the other instance.
    ASSERT_TRUE(load.WaitSucceeded(load.ok() + 2000) || !c.drains)
        << testing::PrintToString(load.failures());
    load.Stop();
    EXPECT_TRUE(stopped.exited && stopped.status == 0) << stopped.out << stopped.err;
    std::cout << "[ figures  ] " << c.name << ": " << load.failed() << " of "
              << load.ok() + load.failed() << " calls failed (" << load.ok() - before
              << " succeeded after SIGTERM); SIGTERM to exit " << Seconds(to_exit) << " s\n";
    RecordProperty(c.drains ? "failed_with_period" : "failed_without_period",
                   std::to_string(load.failed()));
    if (c.drains) {
      EXPECT_EQ(load.failed(), 0) << testing::PrintToString(load.failures());
      EXPECT_THAT(stopped.out, HasSubstr("draining: listeners closed"));
      EXPECT_THAT(stopped.out, HasSubstr("drained in"));
    } else {
      EXPECT_THAT(stopped.out, Not(HasSubstr("draining")));
    }
    staying.process->Signal(SIGTERM);
    const ProcessOutcome other = staying.process->Finish();
    EXPECT_TRUE(other.exited && other.status == 0) << other.out << other.err;
  }
}

// Whether process `pid` still runs (not ended, not a zombie waiting to be reaped).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(KmsDrainTest, SecondSignalEndsTheWaitAtOnce) {
  Instance in = Start("shutdownGracePeriod: 60s");
  ASSERT_NE(in.process, nullptr);
  // A call whose request never ends: the drain would wait for it until its 30 s receive
  // deadline.
  auto client = kms::rpc::testing::H2Client::Connect(static_cast<uint16_t>(in.grpc_port));
  ASSERT_TRUE(client.ok()) << client.status();
  (*client)->Start(kms::rpc::testing::GrpcRequestHeaders("/kms.KmsService/GetRecordsMasterKey"),
                   kms::rpc::testing::GrpcPrefix(64) + "partial", false);
  ASSERT_TRUE((*client)->RoundTrip().ok());

  in.process->Signal(SIGTERM);
  ASSERT_TRUE(in.process->WaitFor([](const std::string& out, const std::string&) {
    return out.find("draining: listeners closed") != std::string::npos;
  })) << in.process->Out();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(Running(in.process->Pid())) << "the first signal alone must wait for the call";

  const Clock::time_point second = Clock::now();
  in.process->Signal(SIGTERM);
  const ProcessOutcome o = in.process->Finish();
  const Clock::duration to_exit = Clock::now() - second;
  EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("second signal: cutting off calls still in flight"));
  EXPECT_THAT(o.out, Not(HasSubstr("drained in")));
  // Far below the call's own 30 s deadline, with room for a loaded machine.
  EXPECT_LT(Seconds(to_exit), 10.0);
  std::cout << "[ figures  ] second signal to exit: " << Seconds(to_exit) << " s\n";
}

// Reads from `fd` until the peer closes it or `guard` passes; returns what arrived and whether
// it was closed.
std::pair<std::string, bool> ReadUntilClosed(int fd, std::chrono::seconds guard) {
  std::string got;
  const auto until = Clock::now() + guard;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
  return {got, false};
}

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

TEST_F(KmsDrainTest, HttpKeepAliveConnectionsEndAfterTheirReply) {
  Instance in = Start("shutdownGracePeriod: 20s");
  ASSERT_NE(in.process, nullptr);
  // One kept connection that was answered and now waits, one in the middle of a request.
  kms::testing::Fd idle = kms::testing::Connect(in.http_port);
  kms::testing::Fd busy = kms::testing::Connect(in.http_port);
  ASSERT_GE(idle.get(), 0);
  ASSERT_GE(busy.get(), 0);
  // Both are answered once first, so both are past accepting and their sessions are reading.
  for (const kms::testing::Fd* fd : {&idle, &busy}) {
    ASSERT_TRUE(SendAll(fd->get(), "GET /service-info HTTP/1.1\r\nHost: kms\r\n\r\n"));
    char buf[4096];
    ASSERT_GT(::recv(fd->get(), buf, sizeof(buf), 0), 0);
  }
  ASSERT_TRUE(SendAll(busy.get(), "GET /service-info HTTP/1.1\r\nHost: kms\r\n"));
  // Bytes still in the socket are not yet a request under way: give the session time to read
  // them (a real client whose idle connection closes before its request was read retries).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  in.process->Signal(SIGTERM);
  ASSERT_TRUE(in.process->WaitFor([](const std::string& out, const std::string&) {
    return out.find("draining: listeners closed") != std::string::npos;
  })) << in.process->Out();
  auto [idle_rest, idle_closed] = ReadUntilClosed(idle.get(), std::chrono::seconds(10));
  EXPECT_TRUE(idle_closed);
  EXPECT_EQ(idle_rest, "");
  // The request under way is still answered, and told that the connection ends.
  ASSERT_TRUE(SendAll(busy.get(), "\r\n"));
  auto [reply, busy_closed] = ReadUntilClosed(busy.get(), std::chrono::seconds(10));
  EXPECT_TRUE(busy_closed);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
  // New callers are refused.
  EXPECT_LT(kms::testing::Connect(in.http_port).get(), 0);

  const ProcessOutcome o = in.process->Finish();
  EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("drained in"));
}

// Checks `service` on a fresh channel to 127.0.0.1:`port`.
grpc::Status Check(int port, const std::string& service, HealthCheckResponse* response) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = Health::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                        grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  HealthCheckRequest request;
  request.set_service(service);
  return stub->Check(&ctx, request, response);
}

TEST_F(KmsDrainTest, HealthServiceAsGrpcClientsSeeIt) {
  Instance on = Start("healthService: true");
  Instance off = Start("");
  ASSERT_NE(on.process, nullptr);
  ASSERT_NE(off.process, nullptr);
  struct Case {
    std::string service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  };
  for (const Case& c : std::vector<Case>{
           {"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
           {"kms.KmsService", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
           {"other", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
       }) {
    HealthCheckResponse response;
    const grpc::Status s = Check(on.grpc_port, c.service, &response);
    EXPECT_EQ(s.error_code(), c.code) << c.service << ": " << s.error_message();
    EXPECT_EQ(response.status(), c.status) << c.service;
  }
  // Watch streams its answers; the transport serves unary methods only.
  {
    auto stub = Health::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(on.grpc_port),
                                                    grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckRequest request;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader = stub->Watch(&ctx, request);
    HealthCheckResponse response;
    EXPECT_FALSE(reader->Read(&response));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // Without the setting the service does not exist, as before.
  HealthCheckResponse response;
  EXPECT_EQ(Check(off.grpc_port, "", &response).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  for (Instance* in : {&on, &off}) {
    in->process->Signal(SIGTERM);
    const ProcessOutcome o = in->process->Finish();
    EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
  }
}

TEST_F(KmsDrainTest, HealthTurnsNotServingAtTheSignal) {
  auto agent = kms::consul::testing::FakeAgent::Start();
  ASSERT_TRUE(agent.ok()) << agent.status();
  Instance in = Start("healthService: true, shutdownGracePeriod: 10s",
                      "consul:\n"
                      "  enabled: true\n"
                      "  agentHTTPAddr: \"" +
                          (*agent)->address() +
                          "\"\n"
                          "  serviceGroup: kms-drain\n"
                          "  serviceIface: lo\n");
  ASSERT_NE(in.process, nullptr);
  HealthCheckResponse response;
  ASSERT_TRUE(Check(in.grpc_port, "", &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  // The deregistration takes a while; the listeners stay open for it, and probes already hear
  // that the instance is going.
  (*agent)->SetDelay(std::chrono::milliseconds(2000));
  in.process->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* service : {"", "kms.KmsService"}) {
    response.Clear();
    const grpc::Status s = Check(in.grpc_port, service, &response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING) << service;
  }
  const ProcessOutcome o = in.process->Finish();
  EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("deregister service"));
  EXPECT_THAT(o.out, HasSubstr("drained in"));
  // Deregistered before the listeners closed.
  EXPECT_LT(o.out.find("deregister service"), o.out.find("draining: listeners closed"));
}

}  // namespace
