// The built kms binary stopping with and without grpc.shutdownGracePeriod: under steady load from
// grpc++ clients balancing over two instances, how many calls fail when one of them gets
// SIGTERM; a second signal ending the wait for a call that never completes; HTTP keep-alive
// connections ending after their reply; and the standard health service as a grpc++ client sees
// it, before and after the signal. With grpc.shutdownDelay: callers behind a forwarder that
// learns of the stop late lose no call; the HTTP probes and /metrics before, during and after
// the delay and the drain; a second signal during the delay.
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

  // Starts kms with `grpc_extra` inside its grpc section, `http_extra` inside its http section
  // and `extra` after them, and waits until both listeners are open and termination signals are
  // caught.
  Instance Start(const std::string& grpc_extra, const std::string& extra = "",
                 const std::string& http_extra = "") {
    Instance in;
    in.grpc_port = FreePort();
    in.http_port = FreePort();
    const std::string path = dir_ + "/kms" + std::to_string(++configs_) + ".yaml";
    std::ofstream(path) << "serviceVersion: 1.0.0\n"
                        << "recordsMasterKeySecret: " << kSecret << "\n"
                        << "http: {host: 127.0.0.1, port: " << in.http_port
                        << (http_extra.empty() ? "" : ", " + http_extra) << "}\n"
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
      EXPECT_THAT(stopped.out, HasSubstr("draining: grpc listener closed"));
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
    return out.find("draining: grpc listener closed") != std::string::npos;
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
    return out.find("draining: grpc listener closed") != std::string::npos;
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
  // Deregistered before the gRPC listener closed.
  EXPECT_LT(o.out.find("deregister service"), o.out.find("draining: grpc listener closed"));
}

// A TCP forwarder on loopback that learns of a stop late, as a Kubernetes Service, a DNS name
// or a Consul query cache does: each new connection goes to the backend set at that moment and
// stays with it; a backend that refuses makes the forwarder close the caller's connection.
class Forwarder {
 public:
  explicit Forwarder(int backend) : backend_(backend) {
    listener_ = kms::testing::Listen(0, &port_);
    EXPECT_GE(listener_.get(), 0);
    accepting_ = std::thread([this] { AcceptLoop(); });
  }
  ~Forwarder() {
    stop_.store(true);
    accepting_.join();
    for (Relay& r : relays_) r.thread.join();
  }
  int port() const { return port_; }
  void SetBackend(int port) { backend_.store(port); }

 private:
  struct Relay {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop() {
    while (!stop_.load()) {
      // Finished relays are joined as we go: a run makes thousands of connections.
      std::erase_if(relays_, [](Relay& r) {
        if (!r.done->load()) return false;
        r.thread.join();
        return true;
      });
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // A caller that stops reading cannot hold a relay (and the test's end) for long.
      timeval tv{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      auto done = std::make_shared<std::atomic<bool>>(false);
      relays_.push_back({std::thread([this, client, backend = backend_.load(), done] {
                           Pipe(kms::testing::Fd(client), backend);
                           done->store(true);
                         }),
                         done});
    }
  }

  // Copies bytes both ways until either side closes or the forwarder stops.
  void Pipe(kms::testing::Fd client, int backend) {
    const kms::testing::Fd server = kms::testing::Connect(backend);
    if (server.get() < 0) return;  // refused: the caller's connection closes
    while (!stop_.load()) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[16384];
        const ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || !SendAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  std::atomic<int> backend_;
  kms::testing::Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<Relay> relays_;  // touched by the accepting thread only, then the destructor
};

// Callers behind a forwarder that keeps sending new connections to the stopping instance for 2 s
// after its SIGTERM, each call on a connection of its own: with a shutdown delay longer than
// that none fails; without one, those sent to the closed listener do (a figure, not asserted).
TEST_F(KmsDrainTest, ShutdownDelayServesCallersThatLearnLate) {
  struct Case {
    std::string name;
    std::string grpc;
    bool delays;
  };
  const std::vector<Case> cases = {
      {"with a shutdown delay", "shutdownDelay: 4s, shutdownGracePeriod: 5s", true},
      {"without one", "shutdownGracePeriod: 5s", false},
  };
  constexpr auto kForwarderLate = std::chrono::seconds(2);
  const kms::testing::HexKeyPair want = kms::testing::KnownAnswer(kSecret, kPepper, "org-late");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance stopping = Start(c.grpc);
    Instance staying = Start("");
    ASSERT_NE(stopping.process, nullptr);
    ASSERT_NE(staying.process, nullptr);
    Forwarder forwarder(stopping.grpc_port);
    const std::string target = "ipv4:127.0.0.1:" + std::to_string(forwarder.port());

    std::atomic<bool> stop{false};
    std::atomic<int64_t> ok{0}, failed{0};
    std::mutex mu;
    std::vector<std::string> failures;  // guarded by mu; the first few
    std::vector<std::thread> callers;
    const auto until = Clock::now() + std::chrono::seconds(60);  // bounds the loop by itself
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        while (!stop.load() && Clock::now() < until) {
          // A channel per call: every call opens a new connection through the forwarder.
          grpc::ChannelArguments args;
          args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
          auto stub = kms::KmsService::NewStub(
              grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
          kms::GetRecordsMasterKeyRequest request;
          request.set_organizationid("org-late");
          kms::GetRecordsMasterKeyResponse response;
          const grpc::Status st = stub->GetRecordsMasterKey(&ctx, request, &response);
          if (st.ok() && response.key() == want.key && response.initvector() == want.iv) {
            ok.fetch_add(1);
            continue;
          }
          failed.fetch_add(1);
          std::lock_guard lock(mu);
          if (failures.size() < 5) {
            failures.push_back(st.ok()
                                   ? "wrong pair"
                                   : std::to_string(st.error_code()) + " " + st.error_message());
          }
        }
      });
    }
    while (ok.load() < 200 && failed.load() == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(failed.load(), 0) << testing::PrintToString(failures);
    const int64_t before = ok.load();
    const Clock::time_point signalled = Clock::now();
    stopping.process->Signal(SIGTERM);
    ProcessOutcome stopped;
    Clock::duration to_exit{};
    std::thread waiter([&] {
      stopped = stopping.process->Finish();
      to_exit = Clock::now() - signalled;
    });
    std::this_thread::sleep_until(signalled + kForwarderLate);
    forwarder.SetBackend(staying.grpc_port);
    const int64_t at_switch = ok.load();
    waiter.join();
    // The callers carry on through the forwarder with the other instance.
    const int64_t after_exit = ok.load();
    while (ok.load() < after_exit + 200 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    for (std::thread& t : callers) t.join();

    EXPECT_TRUE(stopped.exited && stopped.status == 0) << stopped.out << stopped.err;
    EXPECT_GE(ok.load(), after_exit + 200) << testing::PrintToString(failures);
    std::cout << "[ figures  ] " << c.name << ": " << failed.load() << " of "
              << ok.load() + failed.load() << " calls failed (" << at_switch - before
              << " succeeded while the forwarder still sent new connections to the stopping "
                 "instance); SIGTERM to exit "
              << Seconds(to_exit) << " s\n";
    RecordProperty(c.delays ? "failed_with_delay" : "failed_without_delay",
                   std::to_string(failed.load()));
    if (c.delays) {
      EXPECT_EQ(failed.load(), 0) << testing::PrintToString(failures);
      EXPECT_THAT(stopped.out, HasSubstr("shutdown delay: not ready"));
      EXPECT_THAT(stopped.out, HasSubstr("drained in"));
      // The drain began only once the delay had passed.
      EXPECT_GE(Seconds(to_exit), 4.0);
    }
    staying.process->Signal(SIGTERM);
    const ProcessOutcome other = staying.process->Finish();
    EXPECT_TRUE(other.exited && other.status == 0) << other.out << other.err;
  }
}

// Status and body of GET `target` on a new connection to 127.0.0.1:`port`; status -1 when no
// connection could be made or no reply came.
std::pair<int, std::string> HttpGet(int port, const std::string& target) {
  const kms::testing::Fd fd = kms::testing::Connect(port);
  if (fd.get() < 0) return {-1, ""};
  if (!SendAll(fd.get(), "GET " + target + " HTTP/1.1\r\nHost: kms\r\nConnection: close\r\n\r\n")) {
    return {-1, ""};
  }
  const std::string reply = ReadUntilClosed(fd.get(), std::chrono::seconds(10)).first;
  const size_t body = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || body == std::string::npos) return {-1, ""};
  return {std::stoi(reply.substr(9, 3)), reply.substr(body + 4)};
}

// The probes and /metrics as an orchestrator and a scraper see them: before the signal, during
// the delay (gRPC still accepting new callers), during the drain (gRPC refusing them, HTTP still
// answering) and at its end; without http.healthProbes both probe paths stay unknown.
TEST_F(KmsDrainTest, ProbesAndMetricsThroughDelayAndDrain) {
  const std::string serving = "{\"status\":\"serving\"}\n";
  const std::string not_serving = "{\"status\":\"not_serving\"}\n";
  for (const bool probes : {true, false}) {
    SCOPED_TRACE(probes ? "probes on" : "probes off");
    Instance in = Start("healthService: true, shutdownDelay: 5s, shutdownGracePeriod: 20s",
                        "metrics: {enabled: true}\n", probes ? "healthProbes: true" : "");
    ASSERT_NE(in.process, nullptr);
    // What each probe path answers now: `live` and `ready` with the probes on, 404 without.
    auto expect_probes = [&](const std::string& stage, bool ready) {
      SCOPED_TRACE(stage);
      const auto healthz = HttpGet(in.http_port, "/healthz");
      const auto readyz = HttpGet(in.http_port, "/readyz");
      if (!probes) {
        EXPECT_EQ(healthz.first, 404);
        EXPECT_EQ(readyz.first, 404);
        return;
      }
      EXPECT_EQ(healthz, std::make_pair(200, serving));
      EXPECT_EQ(readyz, ready ? std::make_pair(200, serving) : std::make_pair(503, not_serving));
    };
    // Whether a scrape shows `text` within a few seconds (a scrape may get the text rendered up
    // to a second earlier).
    auto scrape_shows = [&](const std::string& text) {
      const auto until = Clock::now() + std::chrono::seconds(5);
      for (;;) {
        const auto [status, body] = HttpGet(in.http_port, "/metrics");
        EXPECT_EQ(status, 200);
        if (body.find(text) != std::string::npos) return true;
        if (status != 200 || Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    auto draining_metric = [&](int value) {
      return scrape_shows("\nkms_draining " + std::to_string(value) + "\n");
    };
    expect_probes("before the signal", true);
    EXPECT_TRUE(draining_metric(0));
    HealthCheckResponse response;

    // A call whose request is still arriving holds the drain open until the test completes it.
    auto client = kms::rpc::testing::H2Client::Connect(static_cast<uint16_t>(in.grpc_port));
    ASSERT_TRUE(client.ok()) << client.status();
    std::string message = "\x0a";
    message += static_cast<char>(62);
    message += std::string(62, 'o');
    const int32_t held = (*client)->Start(
        kms::rpc::testing::GrpcRequestHeaders("/kms.KmsService/GetRecordsMasterKey"),
        kms::rpc::testing::GrpcFrame(message).substr(0, 10), false);
    ASSERT_TRUE((*client)->RoundTrip().ok());

    const Clock::time_point signalled = Clock::now();
    in.process->Signal(SIGTERM);
    ASSERT_TRUE(in.process->WaitFor([](const std::string& out, const std::string&) {
      return out.find("shutdown delay: not ready") != std::string::npos;
    })) << in.process->Out();
    // The delay: not ready, yet new gRPC callers are still served.
    expect_probes("during the delay", false);
    EXPECT_TRUE(draining_metric(1));
    ASSERT_TRUE(Check(in.grpc_port, "", &response).ok());
    EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);

    // The drain: the gRPC listener is closed, the HTTP endpoint still answers.
    ASSERT_TRUE(in.process->WaitFor([](const std::string& out, const std::string&) {
      return out.find("draining: grpc listener closed") != std::string::npos;
    })) << in.process->Out();
    EXPECT_GE(Seconds(Clock::now() - signalled), 5.0);
    // The serving threads close the listener just after the line is written.
    const auto refused_by = Clock::now() + std::chrono::seconds(5);
    while (kms::testing::Connect(in.grpc_port).get() >= 0 && Clock::now() < refused_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(kms::testing::Connect(in.grpc_port).get(), 0);
    expect_probes("during the drain", false);
    EXPECT_TRUE(draining_metric(1));
    EXPECT_EQ(HttpGet(in.http_port, "/service-info").first, 200);
    // The probes' replies are counted under their own routes, or as unknown paths when off.
    EXPECT_TRUE(scrape_shows(probes ? "kms_http_replies_total{code=\"503\",route=\"/readyz\"} "
                                    : "kms_http_replies_total{code=\"404\",route=\"other\"} "));

    // The held call completes and is answered; then the HTTP endpoint drains and the process
    // ends.
    (*client)->Send(held, kms::rpc::testing::GrpcFrame(message).substr(10), true);
    absl::StatusOr<kms::rpc::testing::H2Reply> reply = (*client)->Wait(held);
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(reply->Trailer("grpc-status"), "0");
    const ProcessOutcome o = in.process->Finish();
    EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("drained in"));
    EXPECT_EQ(HttpGet(in.http_port, "/healthz").first, -1) << "closed once the drain ended";
  }
}

// A second signal during the delay ends the shutdown at once, without a drain. The delay is the
// longest a setting can hold: far beyond the clock's end, it must wait rather than wrap into
// an instant drain.
TEST_F(KmsDrainTest, SecondSignalEndsTheDelayAtOnce) {
  Instance in = Start("shutdownDelay: 2562047h47m16.854775807s, shutdownGracePeriod: 60s");
  ASSERT_NE(in.process, nullptr);
  in.process->Signal(SIGTERM);
  ASSERT_TRUE(in.process->WaitFor([](const std::string& out, const std::string&) {
    return out.find("shutdown delay: not ready") != std::string::npos;
  })) << in.process->Out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(Running(in.process->Pid())) << "the first signal alone must wait out the delay";
  const Clock::time_point second = Clock::now();
  in.process->Signal(SIGINT);
  const ProcessOutcome o = in.process->Finish();
  EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("second signal: cutting off calls still in flight"));
  EXPECT_THAT(o.out, Not(HasSubstr("draining")));
  EXPECT_LT(Seconds(Clock::now() - second), 10.0);
}

}  // namespace
