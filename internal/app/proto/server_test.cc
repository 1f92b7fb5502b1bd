// The key server over real loopback channels with the grpc++ client stub.
#include "internal/app/proto/server.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "kms/health.grpc.pb.h"
#include "kms/kms.grpc.pb.h"
#include "pkg/rpc/testing/test_certs.h"
#include "tests/support/loopback.h"

namespace kms::app::proto {
namespace {

using rpc::testing::IssueCert;
using rpc::testing::MakeCa;
using rpc::testing::PemPair;
using rpc::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The known-answer hex pairs in the tests below are derived from these two values, so changing
// either one changes every expected key and init vector.
constexpr char kSecret[] = "bench-records-master-secret-0001";
constexpr char kPepper[] = "BenchPepperABCDEF123";

// Waits (bounded) until something accepts TCP connections on 127.0.0.1:`port`.
void WaitListening(int64_t port) {
  // Polls up to 500 times at 20 ms, about ten seconds. On timeout it returns silently and leaves
  // the later calls to fail. A non-negative descriptor means a connection was accepted.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (kms::testing::Connect(static_cast<int>(port)).get() >= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

logger::Logger QuietLogger() {
  logger::LoggerConfig cfg;
  cfg.level = 2;  // errors only: keep the test output clean
  // Dereferences the StatusOr directly, so the logger config is expected to be valid.
  return *logger::NewLogger(cfg);
}

// One key server on 127.0.0.1, serving from a thread of its own until destroyed.
class Harness {
 public:
  explicit Harness(configs::Config cfg)
      : cfg_(std::move(cfg)), store_(keys::NewStore(kSecret, kPepper)), log_(QuietLogger()) {
    // The host is forced to loopback. A port of 0 in `cfg` means the harness picks a free one.
    cfg_.grpc.host = "127.0.0.1";
    if (cfg_.grpc.port == 0) cfg_.grpc.port = kms::testing::FreePort();
    absl::StatusOr<std::unique_ptr<KeyServer>> server = NewKeyServer(log_, cfg_, store_);
    // The build status is kept so that tests can assert on it. On failure no thread starts, and
    // the destructor returns early.
    build_status_ = server.status();
    if (!server.ok()) return;
    server_ = *std::move(server);
    // Start runs on the harness thread and stores its result for JoinServe. WaitListening returns
    // as soon as anything accepts on the port, even when this server's own listen fails because
    // another server holds the port.
    thread_ = std::thread([this] { serve_status_ = server_->Start(); });
    WaitListening(cfg_.grpc.port);
  }
  ~Harness() {
    // After JoinServe has reset server_, this early return keeps the thread from being joined
    // twice.
    if (!server_) return;
    server_->Shutdown();
    thread_.join();
  }

  const absl::Status& build_status() const { return build_status_; }
  KeyServer& server() { return *server_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(cfg_.grpc.port); }

  // Serve's result once it has ended.
  absl::Status JoinServe() {
    // Returns only once Start has ended on its own, for example after Drain or a failed listen;
    // otherwise this blocks.
    thread_.join();
    server_.reset();
    return serve_status_;
  }

 private:
  configs::Config cfg_;
  keys::Store store_;
  logger::Logger log_;
  absl::Status build_status_;
  std::unique_ptr<KeyServer> server_;
  std::thread thread_;
  absl::Status serve_status_;
};

std::shared_ptr<grpc::Channel> Connect(
    const std::string& target,
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials()) {
  grpc::ChannelArguments args;
  // Makes TLS verify the server certificate issued for "localhost" while the channel dials
  // 127.0.0.1.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, creds, args);
}

grpc::Status GetKey(const std::shared_ptr<grpc::Channel>& channel, const std::string& org,
                    GetRecordsMasterKeyResponse* resp) {
  auto stub = KmsService::NewStub(channel);
  grpc::ClientContext ctx;
  // The deadline keeps a stuck server from hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  GetRecordsMasterKeyRequest req;
  req.set_organizationid(org);
  return stub->GetRecordsMasterKey(&ctx, req, resp);
}

// Sends `body` unchecked to `method`, as a client of another schema could.
grpc::Status RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                     const std::string& body) {
  // The generic stub sends raw bytes with no schema of its own, so the server alone decides how a
  // malformed or unknown request ends.
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1), response;
  grpc::Status result;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
  // The completion callback runs on a gRPC thread, so the result is handed back under `mu` and the
  // caller waits on `cv` until `done`.
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    result = s;
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

TEST(KeyServerTest, AnswersOverPlaintext) {
  // A default config means no TLS section, so the server speaks plaintext.
  Harness h({});
  ASSERT_TRUE(h.build_status().ok()) << h.build_status();
  auto channel = Connect(h.target());

  struct Case {
    std::string name;
    std::string org;
    grpc::StatusCode code;
    std::string message;
    std::string key, iv;  // halves of sha256(secret || pepper || org)
  };
  // The blank case shows that only the empty string is refused. In the refused case the response
  // stays untouched, so key and init vector are expected empty.
  const std::vector<Case> cases = {
      {"known answer", "org-123", grpc::StatusCode::OK, "", "d62985d443dbd4360dc6d64650fea39f",
       "90a337d7cbc3ec0af4b9a69813ca9633"},
      {"a single blank is an identifier", " ", grpc::StatusCode::OK, "",
       "9426d7da1bf0f9ce02c959efbf8aef75", "782df1d8721c6a0ba640652536636ff2"},
      {"empty identifier refused", "", grpc::StatusCode::INVALID_ARGUMENT, "empty organization id",
       "", ""},
  };
  for (const Case& c : cases) {
    GetRecordsMasterKeyResponse resp;
    grpc::Status s = GetKey(channel, c.org, &resp);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    EXPECT_EQ(s.error_message(), c.message) << c.name;
    EXPECT_EQ(resp.key(), c.key) << c.name;
    EXPECT_EQ(resp.initvector(), c.iv) << c.name;
  }

  // The same organization asked again, on a second connection, gets the same pair.
  GetRecordsMasterKeyResponse again;
  // A fresh channel, so the second answer cannot come from connection state.
  ASSERT_TRUE(GetKey(Connect(h.target()), "org-123", &again).ok());
  EXPECT_EQ(again.key(), cases[0].key);
}

TEST(KeyServerTest, TransportOutcomesBeforeTheHandler) {
  Harness h({});
  ASSERT_TRUE(h.build_status().ok());
  auto channel = Connect(h.target());
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    grpc::StatusCode code;
  };
  // The first two cases never reach a handler. The undecodable body and the invalid UTF-8 string
  // fail in the transport with INTERNAL, and the well-formed body reaches the handler and
  // succeeds.
  const std::vector<Case> cases = {
      {"other method of the service", "/kms.KmsService/GetOtherKey", "",
       grpc::StatusCode::UNIMPLEMENTED},
      {"other service", "/kms.Other/GetRecordsMasterKey", "", grpc::StatusCode::UNIMPLEMENTED},
      {"body that does not decode", "/kms.KmsService/GetRecordsMasterKey", "\x0a\x05\x61",
       grpc::StatusCode::INTERNAL},
      {"identifier that is not UTF-8", "/kms.KmsService/GetRecordsMasterKey",
       std::string("\x0a\x02\xc3\x28", 4), grpc::StatusCode::INTERNAL},
      {"raw request for abc", "/kms.KmsService/GetRecordsMasterKey",
       std::string("\x0a\x03"
                   "abc",
                   5),
       grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    grpc::Status s = RawCall(channel, c.method, c.body);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
  }
}

// The health service with grpc.healthService: SERVING for the server and the key service until
// shutdown begins, NOT_SERVING after; a drain then ends serving by itself.
TEST(KeyServerTest, HealthFollowsTheShutdown) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  configs::Config cfg;
  cfg.grpc.health_service = true;
  Harness h(cfg);
  ASSERT_TRUE(h.build_status().ok()) << h.build_status();
  auto stub = grpc::health::v1::Health::NewStub(Connect(h.target()));
  const auto check = [&stub](const std::string& service) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    const grpc::Status s = stub->Check(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << service << ": " << s.error_message();
    return resp.status();
  };
  EXPECT_EQ(check(""), HealthCheckResponse::SERVING);
  EXPECT_EQ(check("kms.KmsService"), HealthCheckResponse::SERVING);
  // This only flips the health flag; key calls and health checks are still answered.
  h.server().MarkNotServing();
  EXPECT_EQ(check(""), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(check("kms.KmsService"), HealthCheckResponse::NOT_SERVING);
  // Drain returns at once. JoinServe then waits for Start to come back OK.
  h.server().Drain();
  EXPECT_TRUE(h.JoinServe().ok());
}

TEST(KeyServerTest, ListenerThatCannotOpenEndsServing) {
  // `first` holds the port for the whole test.
  Harness first({});  // listens once constructed
  ASSERT_TRUE(first.build_status().ok());

  configs::Config cfg;
  // The port is the text after the last colon of the target.
  cfg.grpc.port = std::stoll(first.target().substr(first.target().rfind(':') + 1));
  // The second harness's WaitListening returns because `first` is listening. Its own Start fails
  // at listen and returns the status checked below.
  Harness second(cfg);
  ASSERT_TRUE(second.build_status().ok());
  absl::Status s = second.JoinServe();
  // The text is the "create grpc listener" wrap around the listener's bind error.
  EXPECT_EQ(std::string(s.message()), "create grpc listener: listen tcp " + first.target() +
                                          ": bind: address already in use");
}

// Mutual TLS: certificates made by the test.
class KeyServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `ca_` signs the server and the first client, `second_ca_` signs the second client, and
    // `other_ca_` is in no CA file, so `rogue_` must be rejected.
    ca_ = MakeCa("kms test ca");
    second_ca_ = MakeCa("kms second ca");
    other_ca_ = MakeCa("somebody else");
    // The common name "localhost" matches the target-name override in Connect.
    server_ = IssueCert(ca_, "localhost", true);
    client_ = IssueCert(ca_, "client", false);
    second_client_ = IssueCert(second_ca_, "client two", false);
    rogue_ = IssueCert(other_ca_, "rogue", false);
    cert_file_ = dir_.Write("server.pem", server_.cert);
    key_file_ = dir_.Write("server.key", server_.key);
  }

  configs::Config TlsConfig(const std::string& ca_file) {
    configs::Config cfg;
    // The fields in order: enabled, CA file, cert file, key file.
    cfg.grpc.tls = configs::ServerTlsConfig{true, ca_file, cert_file_, key_file_};
    return cfg;
  }

  // The client trusts only `ca_`. A null `client` sends no client certificate.
  std::shared_ptr<grpc::ChannelCredentials> ClientCreds(const PemPair* client) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = ca_.cert;
    if (client != nullptr) {
      opts.pem_private_key = client->key;
      opts.pem_cert_chain = client->cert;
    }
    return grpc::SslCredentials(opts);
  }

  TempDir dir_;
  PemPair ca_, second_ca_, other_ca_, server_, client_, second_client_, rogue_;
  std::string cert_file_, key_file_;
};

TEST_F(KeyServerTlsTest, AdmitsOnlyClientsOfTheConfiguredAuthorities) {
  // Several certificates, a private key block and a corrupt certificate block in one file:
  // every certificate that parses is trusted, the rest skipped.
  const std::string ca_file = dir_.Write(
      "cas.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                     server_.key + ca_.cert + "junk between blocks\n" + second_ca_.cert);
  Harness h(TlsConfig(ca_file));
  ASSERT_TRUE(h.build_status().ok()) << h.build_status();

  struct Case {
    std::string name;
    const PemPair* client;
    grpc::StatusCode code;
  };
  // A rejected handshake reaches the client as UNAVAILABLE, not as an application error.
  const std::vector<Case> cases = {
      {"client of the first authority", &client_, grpc::StatusCode::OK},
      {"client of the second authority", &second_client_, grpc::StatusCode::OK},
      {"no client certificate", nullptr, grpc::StatusCode::UNAVAILABLE},
      {"client of another authority", &rogue_, grpc::StatusCode::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    GetRecordsMasterKeyResponse resp;
    grpc::Status s = GetKey(Connect(h.target(), ClientCreds(c.client)), "org-123", &resp);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    if (c.code == grpc::StatusCode::OK) {
      // The same key as the plaintext known answer: TLS does not change the derivation.
      EXPECT_EQ(resp.key(), "d62985d443dbd4360dc6d64650fea39f") << c.name;
    }
  }

  // A client that speaks no more than TLS 1.1 fails the handshake.
  const std::string client_cert = dir_.Write("client.pem", client_.cert);
  const std::string client_key = dir_.Write("client.key", client_.key);
  // SECLEVEL=0 lets the client side offer legacy ciphers, so a failure comes from the server's
  // protocol floor. `timeout` bounds a hung handshake at 20 seconds.
  const std::string cmd = "timeout 20 openssl s_client -connect " + h.target() +
                          " -tls1_1 -cipher DEFAULT@SECLEVEL=0 -alpn h2 -cert " + client_cert +
                          " -key " + client_key + " </dev/null >/dev/null 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0) << "TLS 1.1 handshake succeeded";
}

TEST_F(KeyServerTlsTest, CredentialFailuresStopConstruction) {
  const std::string only_key = dir_.Write("only-key.pem", server_.key);
  const std::string empty = dir_.Write("empty.pem", "");
  const std::string ca_file = dir_.Write("ca.pem", ca_.cert);
  // This path is never created.
  const std::string missing = dir_.path() + "/missing.pem";
  struct Case {
    std::string name;
    configs::Config cfg;
    std::string want_prefix;
  };
  configs::Config bad_key = TlsConfig(ca_file);
  bad_key.grpc.tls->key_file = missing;
  configs::Config foreign_key = TlsConfig(ca_file);
  // The client's key next to the server certificate makes the pair mismatch.
  foreign_key.grpc.tls->key_file = dir_.Write("client.key", client_.key);
  const std::vector<Case> cases = {
      {"missing CA file", TlsConfig(missing),
       "load tls creds: read ca file: open " + missing + ": no such file or directory"},
      {"CA file is a directory", TlsConfig(dir_.path()),
       "load tls creds: read ca file: read " + dir_.path() + ": is a directory"},
      {"empty CA file", TlsConfig(empty), "load tls creds: "},
      {"CA file with only a private key", TlsConfig(only_key), "load tls creds: "},
      {"missing key file", bad_key,
       "load tls creds: open " + missing + ": no such file or directory"},
      {"key of another certificate", foreign_key,
       "load tls creds: tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    // Each failing build leaves the harness without a server, so the destructor returns early.
    Harness h(c.cfg);
    EXPECT_FALSE(h.build_status().ok()) << c.name;
    EXPECT_THAT(std::string(h.build_status().message()), StartsWith(c.want_prefix)) << c.name;
    // The secret material never leaks into an error text.
    EXPECT_THAT(std::string(h.build_status().message()), Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(KeyServerTlsTest, DisabledTLSNeverOpensTheFiles) {
  const std::string missing = dir_.path() + "/missing.pem";
  configs::Config disabled;
  // Every path is missing, yet the build succeeds, because with TLS disabled none of the files is
  // opened.
  disabled.grpc.tls = configs::ServerTlsConfig{false, missing, missing, missing};
  Harness h(disabled);
  ASSERT_TRUE(h.build_status().ok()) << h.build_status();
  GetRecordsMasterKeyResponse resp;
  EXPECT_TRUE(GetKey(Connect(h.target()), "org-123", &resp).ok());
}

}  // namespace
}  // namespace kms::app::proto
