// What a Server tells its observer: connections by transport, every answered call with its
// method and status (including calls refused before they run), oversized request messages, and
// failed TLS handshakes sorted into their reason classes.
#include "pkg/rpc/observer.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/rpc/credentials.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/h2_test_frames.h"
#include "pkg/rpc/testing/test_certs.h"
#include "pkg/rpc/testing/test_server.h"
#include "pkg/rpc/testing/testdata/echo.grpc.pb.h"
#include "pkg/rpc/unary_method.h"

namespace kms::rpc {
namespace {

using ::testing::ElementsAre;
using testing::GrpcFrame;
using testing::GrpcPrefix;
using testing::GrpcRequestHeaders;
using testing::H2Client;
using testing::IssueCert;
using testing::MakeCa;
using testing::PemPair;
using testing::TempDir;
using testing::TestServer;
using ::testing::UnorderedElementsAre;

constexpr char kSay[] = "/rpctest.Echo/Say";

// Records every event of every loop. The lock is the test's own; real observers count per loop.
class RecordingObserver final : public ServerObserver {
 public:
  struct Call {
    std::string method;
    absl::StatusCode code;
    std::chrono::steady_clock::duration elapsed;
  };

  void MethodsRegistered(std::span<const ObservedMethod> methods) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<size_t, std::string>>& told = registered_.emplace_back();
    for (const ObservedMethod& m : methods) told.emplace_back(m.index, std::string(m.path));
  }
  LoopObserver* NewLoop() override {
    std::lock_guard<std::mutex> lock(mu_);
    loops_.push_back(std::make_unique<Loop>(this));
    return loops_.back().get();
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // What each MethodsRegistered told: (index, path) of every method.
  std::vector<std::vector<std::pair<size_t, std::string>>> registered() {
    std::lock_guard<std::mutex> lock(mu_);
    return registered_;
  }
  std::vector<HandshakeFailure> failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }
  int opened(bool tls) {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_[tls];
  }
  int closed(bool tls) {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_[tls];
  }
  int too_large() {
    std::lock_guard<std::mutex> lock(mu_);
    return too_large_;
  }
  int shed(ShedReason reason) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(shed_.begin(), shed_.end(), reason));
  }
  int loops() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(loops_.size());
  }

 private:
  class Loop final : public LoopObserver {
   public:
    explicit Loop(RecordingObserver* owner) : o_(owner) {}
    void ConnectionOpened(bool tls) override {
      std::lock_guard<std::mutex> lock(o_->mu_);
      ++o_->opened_[tls];
    }
    void ConnectionClosed(bool tls) override {
      std::lock_guard<std::mutex> lock(o_->mu_);
      ++o_->closed_[tls];
    }
    void HandshakeFailed(HandshakeFailure reason) override {
      std::lock_guard<std::mutex> lock(o_->mu_);
      o_->failures_.push_back(reason);
    }
    void MessageTooLarge() override {
      std::lock_guard<std::mutex> lock(o_->mu_);
      ++o_->too_large_;
    }
    void CallEnded(const ObservedMethod* method, absl::StatusCode code,
                   std::chrono::steady_clock::duration elapsed) override {
      std::lock_guard<std::mutex> lock(o_->mu_);
      o_->calls_.push_back({method != nullptr ? std::string(method->path) : "", code, elapsed});
    }
    void StreamShed(ShedReason reason) override {
      std::lock_guard<std::mutex> lock(o_->mu_);
      o_->shed_.push_back(reason);
    }

   private:
    RecordingObserver* o_;
  };

  std::mutex mu_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::vector<std::pair<size_t, std::string>>> registered_;
  std::vector<Call> calls_;
  std::vector<HandshakeFailure> failures_;
  int opened_[2] = {0, 0};
  int closed_[2] = {0, 0};
  int too_large_ = 0;
  std::vector<ShedReason> shed_;
};

std::vector<std::pair<std::string, absl::StatusCode>> MethodsAndCodes(
    const std::vector<RecordingObserver::Call>& calls) {
  std::vector<std::pair<std::string, absl::StatusCode>> out;
  for (const auto& c : calls) out.emplace_back(c.method, c.code);
  return out;
}

std::string EchoMessage(int fail_code) {
  rpctest::EchoRequest req;
  req.set_text("hello");
  req.set_fail_code(fail_code);
  return req.SerializeAsString();
}

TEST(ServerObserverTest, CallsAndConnectionsOverPlainHTTP2) {
  RecordingObserver observer;
  {
    TestServer server(
        ServerOptions{.max_receive_message_size = 1024, .event_loops = 2, .observer = &observer});
    auto client = H2Client::Connect(server.port());
    ASSERT_TRUE(client.ok()) << client.status();
    H2Client& c = **client;
    struct Case {
      std::string name;
      std::string path;
      std::string body;
      absl::StatusCode want;
    };
    const std::vector<Case> cases = {
        {"answered", kSay, GrpcFrame(EchoMessage(0)), absl::StatusCode::kOk},
        {"refused by the method", kSay, GrpcFrame(EchoMessage(3)),
         absl::StatusCode::kInvalidArgument},
        {"unknown method", "/rpctest.Echo/Nope", GrpcFrame(EchoMessage(0)),
         absl::StatusCode::kUnimplemented},
        {"message over the limit", kSay, GrpcPrefix(4096), absl::StatusCode::kResourceExhausted},
    };
    for (const Case& k : cases) {
      const int32_t id = c.Start(GrpcRequestHeaders(k.path), k.body, true);
      absl::StatusOr<testing::H2Reply> reply = c.Wait(id);
      ASSERT_TRUE(reply.ok()) << k.name << ": " << reply.status();
      EXPECT_EQ(reply->Trailer("grpc-status"), std::to_string(static_cast<int>(k.want))) << k.name;
    }
    EXPECT_THAT(MethodsAndCodes(observer.calls()),
                ElementsAre(std::pair{std::string(kSay), absl::StatusCode::kOk},
                            std::pair{std::string(kSay), absl::StatusCode::kInvalidArgument},
                            std::pair{std::string(), absl::StatusCode::kUnimplemented},
                            std::pair{std::string(kSay), absl::StatusCode::kResourceExhausted}));
    for (const auto& call : observer.calls()) {
      EXPECT_GT(call.elapsed.count(), 0);
      EXPECT_LT(call.elapsed, std::chrono::seconds(30));
    }
    EXPECT_EQ(observer.too_large(), 1);
    EXPECT_EQ(observer.opened(false), 1);
    EXPECT_EQ(observer.closed(false), 0);
    EXPECT_EQ(observer.loops(), 2);
    client->reset();
    // The close is seen by the loop at its own pace; a round trip on a second connection that
    // the same listener hands out does not order it, so wait (bounded) for it.
    for (int i = 0; i < 1000 && observer.closed(false) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(observer.closed(false), 1);
  }
  EXPECT_TRUE(observer.failures().empty());
  EXPECT_EQ(observer.opened(true), 0);
}

// The server tells its observer every method it serves as services are registered, numbered in
// registration order; a service registered twice is refused and tells nothing new.
TEST(ServerObserverTest, MethodsAreToldByRegistrationIndex) {
  RecordingObserver observer;
  Server server(ServerOptions{.observer = &observer});
  rpctest::RegisterEchoServer(server, nullptr);
  using Say = UnaryMethodHandler<rpctest::EchoServer, rpctest::EchoRequest, rpctest::EchoResponse,
                                 &rpctest::EchoServer::Say>;
  static constexpr UnaryMethodDesc<rpctest::EchoServer> kSecondMethods[] = {{"Say", &Say::Bind},
                                                                            {"Shout", &Say::Bind}};
  static constexpr ServiceDesc<rpctest::EchoServer> kSecond{
      .service_name = "rpctest.Second", .methods = kSecondMethods, .streams = {}, .metadata = ""};
  server.RegisterService(kSecond, static_cast<rpctest::EchoServer*>(nullptr));
  rpctest::RegisterEchoServer(server, nullptr);
  using Told = std::vector<std::pair<size_t, std::string>>;
  EXPECT_THAT(
      observer.registered(),
      ElementsAre(Told{{0, kSay}},
                  Told{{0, kSay}, {1, "/rpctest.Second/Say"}, {2, "/rpctest.Second/Shout"}}));
}

// A raw HTTP/2 client that puts a long unknown path in the server's header table, then sends
// tiny requests naming it (each answered 12 with the path echoed) and never reads a reply.
// Sends at most `requests`; stops early when the server stops taking them or closes. Returns the
// socket, still open, or -1.
int SendUnreadRequests(uint16_t port, int requests) {
  int fd = testing::ConnectLoopback(port, std::chrono::seconds(1));
  if (fd < 0) return -1;
  const int small = 4096;  // little room for replies in the kernel: the server's writes block
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // The HPACK fields after :method POST, :scheme http and the path: :authority, content-type
  // and te, literal and not indexed.
  std::string rest;
  testing::AppendGrpcTrailingFields(rest);
  std::string out(testing::kClientPreface);
  testing::AppendFrame(out, 0x4, 0, 0, "");
  // :path with incremental indexing (name index 4), a 4,000-byte value.
  std::string first = "\x83\x86";
  testing::AppendHpackInt(first, 0x40, 6, 4);
  testing::AppendHpackString(first, "/" + std::string(3997, '%') + "/M");
  testing::AppendFrame(out, 0x1, 0x5, 1, first + rest);
  const std::string by_reference = "\x83\x86\xbe" + rest;  // dynamic entry 62: the path
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int sent = 1; sent < requests && std::chrono::steady_clock::now() < until;) {
    for (int i = 0; i < 200 && sent < requests; ++i, ++sent) {
      testing::AppendFrame(out, 0x1, 0x5, static_cast<uint32_t>(2 * sent + 1), by_reference);
    }
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      break;  // the server stopped reading, or closed the connection
    }
    out.clear();
  }
  return fd;
}

// Calls given up before their request ended are reported with their reason: a request that
// does not arrive by its deadline, and a client that leaves more replies unread than its share
// while the budget is exceeded (its connection is closed). Others are served meanwhile.
TEST(ServerObserverTest, ShedCallsAreReportedByReason) {
  RecordingObserver observer;
  TestServer server(ServerOptions{.max_receive_message_size = 64 * 1024,
                                  .process_buffer_budget = 64 * 1024,
                                  .request_receive_timeout = std::chrono::milliseconds(300),
                                  .event_loops = 1,
                                  .observer = &observer});
  auto client = H2Client::Connect(server.port());
  ASSERT_TRUE(client.ok()) << client.status();
  H2Client& c = **client;
  const int32_t timed =
      c.Start(GrpcRequestHeaders(kSay, {{"grpc-timeout", "100m"}}), GrpcPrefix(100), false);
  const int32_t untimed = c.Start(GrpcRequestHeaders(kSay), GrpcPrefix(100), false);
  for (int32_t id : {timed, untimed}) {
    absl::StatusOr<testing::H2Reply> reply = c.Wait(id);
    ASSERT_TRUE(reply.ok()) << id << ": " << reply.status();
    EXPECT_EQ(reply->Trailer("grpc-status"), "4") << id;
  }
  EXPECT_EQ(observer.shed(ShedReason::kDeadline), 2);

  const int fd = SendUnreadRequests(server.port(), 20000);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1000 && observer.shed(ShedReason::kReplyBacklog) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(observer.shed(ShedReason::kReplyBacklog), 0);
  ::close(fd);
  EXPECT_EQ(observer.shed(ShedReason::kBudget), 0);

  const int32_t id = c.Start(GrpcRequestHeaders(kSay), GrpcFrame(EchoMessage(0)), true);
  absl::StatusOr<testing::H2Reply> reply = c.Wait(id);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->Trailer("grpc-status"), "0");
}

int RunCommand(const std::string& command) {
  FILE* p = ::popen((command + " </dev/null >/dev/null 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServerObserverTest, FailedHandshakesBySortOfFailure) {
  TempDir dir;
  const PemPair ca = MakeCa("kms test ca");
  const PemPair other_ca = MakeCa("other ca");
  const PemPair server_pair = IssueCert(ca, "kms server", true);
  const PemPair client = IssueCert(ca, "kms client", false);
  const PemPair rogue = IssueCert(other_ca, "rogue client", false);
  const std::string ca_file = dir.Write("ca.pem", ca.cert);
  const std::string cert = " -cert " + dir.Write("client.pem", client.cert) + " -key " +
                           dir.Write("client-key.pem", client.key);
  absl::StatusOr<KeyPair> pair = X509KeyPair(server_pair.cert, server_pair.key);
  ASSERT_TRUE(pair.ok()) << pair.status();
  CertPool pool;
  ASSERT_TRUE(pool.AppendCertsFromPem(ca.cert));
  absl::StatusOr<std::shared_ptr<const ServerCredentials>> creds =
      NewServerTlsCredentials(TlsConfig{.certificate = std::move(*pair), .client_cas = pool});
  ASSERT_TRUE(creds.ok()) << creds.status();

  RecordingObserver observer;
  {
    TestServer server(ServerOptions{.handshake_timeout = std::chrono::seconds(10),
                                    .credentials = *creds,
                                    .observer = &observer});
    auto grpc_call = [&](const PemPair& who) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel =
          grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()),
                                    grpc::SslCredentials({ca.cert, who.key, who.cert}), args);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      rpctest::EchoRequest req;
      req.set_text("over tls");
      rpctest::EchoResponse resp;
      return rpctest::Echo::NewStub(channel)->Say(&ctx, req, &resp).error_code();
    };
    auto s_client = [&](const std::string& args) {
      return RunCommand("timeout 20 openssl s_client -connect 127.0.0.1:" +
                        std::to_string(server.port()) + " -CAfile " + ca_file + " " + args);
    };
    struct Case {
      std::string name;
      std::function<bool()> fails;
      HandshakeFailure want;
    };
    const std::vector<Case> cases = {
        {"no client certificate", [&] { return grpc_call(PemPair{}) != grpc::StatusCode::OK; },
         HandshakeFailure::kNoCertificate},
        {"certificate from another authority",
         [&] { return grpc_call(rogue) != grpc::StatusCode::OK; }, HandshakeFailure::kUnknownCa},
        {"TLS 1.1 only",
         [&] { return s_client("-tls1_1 -cipher DEFAULT@SECLEVEL=0 -alpn h2" + cert) != 0; },
         HandshakeFailure::kProtocolVersion},
        {"no HTTP/2 offered", [&] { return s_client("-tls1_3" + cert) != 0; },
         HandshakeFailure::kOther},
    };
    for (const Case& c : cases) {
      const size_t before = observer.failures().size();
      EXPECT_TRUE(c.fails()) << c.name;
      // A client may give up before the server has read its alert; wait (bounded) for the
      // server's side of the failure.
      for (int i = 0; i < 1000 && observer.failures().size() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::vector<HandshakeFailure> got = observer.failures();
      ASSERT_GT(got.size(), before) << c.name;
      // A refused gRPC client may retry within its deadline: every attempt is sorted the same.
      for (size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i], c.want) << c.name;
    }
    EXPECT_EQ(grpc_call(client), grpc::StatusCode::OK);
    EXPECT_THAT(MethodsAndCodes(observer.calls()),
                ElementsAre(std::pair{std::string(kSay), absl::StatusCode::kOk}));
    EXPECT_GE(observer.opened(true), 5);
  }
  // Every connection opened was closed by the time the server is gone.
  EXPECT_EQ(observer.opened(true), observer.closed(true));
  EXPECT_EQ(observer.opened(false), 0);
}

}  // namespace
}  // namespace kms::rpc
