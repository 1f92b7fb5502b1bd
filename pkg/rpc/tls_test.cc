// Mutual TLS over loopback with certificates made by the test: grpc++ clients with and without
// acceptable certificates, and `openssl s_client` for what a gRPC client never offers (old
// protocol versions, no ALPN, cipher suites HTTP/2 forbids).
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rpc/credentials.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/test_certs.h"
#include "pkg/rpc/testing/test_server.h"
#include "pkg/rpc/testing/testdata/echo.grpc.pb.h"

namespace kms::rpc {
namespace {

using testing::ClientTlsContext;
using testing::ConnectLoopback;
using ::testing::HasSubstr;
using testing::IssueCert;
using testing::MakeCa;
using testing::NewClientTlsContext;
using testing::PemPair;
using testing::TempDir;
using testing::TestServer;

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " </dev/null 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The common names of the certificate chain the server sends, leaf first, as an OpenSSL
// client presenting `client` sees it; empty when the handshake fails.
std::vector<std::string> ReceivedChain(uint16_t port, const PemPair& client) {
  std::vector<std::string> names;
  ClientTlsContext ctx = NewClientTlsContext(client);
  const int fd = ConnectLoopback(port);
  SSL* ssl = SSL_new(ctx.get());
  if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    // On the client side the received chain includes the leaf.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, i)), NID_commonName, cn,
                                sizeof(cn));
      names.emplace_back(cn);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  if (fd >= 0) ::close(fd);
  return names;
}

class RpcTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCa("kms test ca");
    other_ca_ = MakeCa("other ca");
    server_pair_ = IssueCert(ca_, "kms server", true);
    const PemPair& server = server_pair_;
    client_ = IssueCert(ca_, "kms client", false);
    rogue_ = IssueCert(other_ca_, "rogue client", false);
    ca_file_ = dir_.Write("ca.pem", ca_.cert);
    client_cert_ = dir_.Write("client.pem", client_.cert);
    client_key_ = dir_.Write("client-key.pem", client_.key);
    absl::StatusOr<KeyPair> pair = LoadX509KeyPair(dir_.Write("server.pem", server.cert),
                                                   dir_.Write("server-key.pem", server.key));
    ASSERT_TRUE(pair.ok()) << pair.status();
    CertPool pool;
    // The pool file may hold other blocks and several authorities.
    ASSERT_TRUE(pool.AppendCertsFromPem(server.key + MakeCa("unrelated").cert + ca_.cert));
    TlsConfig config{.certificate = std::move(*pair), .client_cas = std::move(pool)};
    absl::StatusOr<std::shared_ptr<const ServerCredentials>> creds =
        NewServerTlsCredentials(config);
    ASSERT_TRUE(creds.ok()) << creds.status();
    server_ = std::make_unique<TestServer>(
        ServerOptions{.handshake_timeout = std::chrono::seconds(10), .credentials = *creds});
  }

  grpc::Status Call(const grpc::SslCredentialsOptions& opts) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                             grpc::SslCredentials(opts), args);
    auto stub = rpctest::Echo::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    rpctest::EchoRequest req;
    req.set_text("over tls");
    rpctest::EchoResponse resp;
    grpc::Status s = stub->Say(&ctx, req, &resp);
    if (s.ok() && resp.text() != "over tls") return grpc::Status(grpc::StatusCode::DATA_LOSS, "");
    return s;
  }

  // Credentials with the server certificate, trusting the test CA for clients, built from
  // memory for a test that starts its own server with other limits.
  absl::StatusOr<std::shared_ptr<const ServerCredentials>> InMemoryCredentials() const {
    absl::StatusOr<KeyPair> pair = X509KeyPair(server_pair_.cert, server_pair_.key);
    if (!pair.ok()) return pair.status();
    CertPool pool;
    pool.AppendCertsFromPem(ca_.cert);
    return NewServerTlsCredentials(TlsConfig{.certificate = std::move(*pair), .client_cas = pool});
  }

  CommandResult SClient(const std::string& args) {
    return RunCommand("timeout 20 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(server_->port()) + " -CAfile " + ca_file_ + " " + args);
  }

  TempDir dir_;
  PemPair ca_, other_ca_, server_pair_, client_, rogue_;
  std::string ca_file_, client_cert_, client_key_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RpcTlsTest, GrpcClients) {
  struct Case {
    std::string name;
    grpc::SslCredentialsOptions opts;
    grpc::StatusCode want;
  };
  const Case cases[] = {
      {"valid client certificate", {ca_.cert, client_.key, client_.cert}, grpc::StatusCode::OK},
      {"no client certificate", {ca_.cert, "", ""}, grpc::StatusCode::UNAVAILABLE},
      {"client certificate from another authority",
       {ca_.cert, rogue_.key, rogue_.cert},
       grpc::StatusCode::UNAVAILABLE},
      // Issued by the right authority, but for servers only.
      {"server certificate used as a client certificate",
       {ca_.cert, server_pair_.key, server_pair_.cert},
       grpc::StatusCode::UNAVAILABLE},
      {"valid client again after refusals",
       {ca_.cert, client_.key, client_.cert},
       grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    grpc::Status s = Call(c.opts);
    EXPECT_EQ(s.error_code(), c.want) << c.name << ": " << s.error_message();
  }
  EXPECT_EQ(server_->calls(), 2);
}

TEST_F(RpcTlsTest, HandshakePolicy) {
  const std::string cert = " -cert " + client_cert_ + " -key " + client_key_;
  struct Case {
    std::string name, args;
    bool want_ok;
    std::string want_output;
  };
  const Case cases[] = {
      {"TLS 1.3 with h2", "-tls1_3 -alpn h2" + cert, true, "ALPN protocol: h2"},
      {"TLS 1.2 with h2", "-tls1_2 -alpn h2" + cert, true, "ALPN protocol: h2"},
      {"TLS 1.2 with an ECDHE AEAD suite",
       "-tls1_2 -alpn h2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256" + cert, true,
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.1 only", "-tls1_1 -cipher DEFAULT@SECLEVEL=0 -alpn h2" + cert, false,
       "alert protocol version"},
      {"TLS 1.0 only", "-tls1 -cipher DEFAULT@SECLEVEL=0 -alpn h2" + cert, false,
       "alert protocol version"},
      {"no ALPN", "-tls1_3" + cert, false, "no application protocol"},
      {"ALPN without h2", "-tls1_3 -alpn http/1.1" + cert, false, "no application protocol"},
      {"TLS 1.2 CBC suite", "-tls1_2 -alpn h2 -cipher ECDHE-ECDSA-AES128-SHA" + cert, false,
       "handshake failure"},
  };
  for (const Case& c : cases) {
    CommandResult r = SClient(c.args);
    EXPECT_EQ(r.exit_code == 0, c.want_ok) << c.name << ":\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.want_output)) << c.name;
  }
  // Refused handshakes cost the server nothing but those connections.
  grpc::Status s = Call({ca_.cert, client_.key, client_.cert});
  EXPECT_TRUE(s.ok()) << s.error_message();
}

// The client-CA pool only verifies clients: the server sends the chain of its certificate file
// and nothing more, whether that is the leaf alone or the leaf with its issuer.
TEST_F(RpcTlsTest, ServerSendsExactlyItsCertificateFileChain) {
  EXPECT_THAT(ReceivedChain(server_->port(), client_), ::testing::ElementsAre("kms server"));

  struct Case {
    std::string name, cert_file;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"leaf only", server_pair_.cert, {"kms server"}},
      {"leaf and issuer", server_pair_.cert + ca_.cert, {"kms server", "kms test ca"}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<KeyPair> pair = X509KeyPair(c.cert_file, server_pair_.key);
    ASSERT_TRUE(pair.ok()) << c.name << ": " << pair.status();
    CertPool pool;
    // The pool holds the issuer and an unrelated authority; neither may join the chain.
    ASSERT_TRUE(pool.AppendCertsFromPem(MakeCa("unrelated").cert + ca_.cert));
    absl::StatusOr<std::shared_ptr<const ServerCredentials>> creds =
        NewServerTlsCredentials(TlsConfig{.certificate = std::move(*pair), .client_cas = pool});
    ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.status();
    TestServer server(
        ServerOptions{.handshake_timeout = std::chrono::seconds(10), .credentials = *creds});
    EXPECT_EQ(ReceivedChain(server.port(), client_), c.want) << c.name;
  }
}

// What a TLS client that keeps sessions sees on one connection.
struct SessionOutcome {
  bool handshake_ok = false;
  bool resumed = false;
  int tickets = 0;  // sessions the server offered for later resumption
};

int CountNewSession(SSL* ssl, SSL_SESSION*) {
  ++*static_cast<int*>(SSL_get_ex_data(ssl, 0));
  return 0;  // the client keeps its own reference below
}

// Connects to `port` as an OpenSSL client with `client`'s certificate, limited to `version`,
// offering `previous` for resumption when given; reads until the server's first HTTP/2 bytes,
// after which any TLS 1.3 ticket has arrived. Returns the outcome and the connection's session.
std::pair<SessionOutcome, SSL_SESSION*> ConnectKeepingSession(uint16_t port, const PemPair& client,
                                                              int version, SSL_SESSION* previous) {
  SessionOutcome outcome;
  SSL_SESSION* session = nullptr;
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  ClientTlsContext ctx = NewClientTlsContext(client);
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_session_cache_mode(ctx.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), &CountNewSession);
  const int fd = ConnectLoopback(port);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_ex_data(ssl, 0, &outcome.tickets);
  if (previous != nullptr) SSL_set_session(ssl, previous);
  if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    char buf[64];
    outcome.handshake_ok =
        SSL_write(ssl, kPreface, sizeof(kPreface) - 1) > 0 && SSL_read(ssl, buf, sizeof(buf)) > 0;
    outcome.resumed = SSL_session_reused(ssl) == 1;
    session = SSL_get1_session(ssl);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  if (fd >= 0) ::close(fd);
  return {outcome, session};
}

// Sessions are never resumed: every connection presents its client certificate and has it
// verified in full, so a certificate that stops being trusted is refused on its next connection.
TEST_F(RpcTlsTest, EveryConnectionIsAFullHandshake) {
  const struct {
    std::string name;
    int version;
  } cases[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};
  for (const auto& c : cases) {
    auto [first, session] = ConnectKeepingSession(server_->port(), client_, c.version, nullptr);
    EXPECT_TRUE(first.handshake_ok) << c.name;
    EXPECT_EQ(first.tickets, 0) << c.name;
    ASSERT_NE(session, nullptr) << c.name;
    auto [second, next] = ConnectKeepingSession(server_->port(), client_, c.version, session);
    EXPECT_TRUE(second.handshake_ok) << c.name;
    EXPECT_FALSE(second.resumed) << c.name;
    SSL_SESSION_free(session);
    SSL_SESSION_free(next);
  }
}

TEST_F(RpcTlsTest, SilentClientIsClosedAfterTheHandshakeTimeout) {
  absl::StatusOr<std::shared_ptr<const ServerCredentials>> creds = InMemoryCredentials();
  ASSERT_TRUE(creds.ok()) << creds.status();
  TestServer quick(
      ServerOptions{.handshake_timeout = std::chrono::milliseconds(50), .credentials = *creds});
  const int fd = ConnectLoopback(quick.port());
  ASSERT_GE(fd, 0);
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "n=" << n << " errno=" << errno;
  ::close(fd);
}

// Over TLS too, a client past its handshake and preface that makes no call is told GOAWAY
// NO_ERROR once the idle deadline passes, then closed.
TEST_F(RpcTlsTest, IdleClientIsToldGoawayAfterTheIdleDeadline) {
  absl::StatusOr<std::shared_ptr<const ServerCredentials>> creds = InMemoryCredentials();
  ASSERT_TRUE(creds.ok()) << creds.status();
  TestServer quick(
      ServerOptions{.idle_timeout = std::chrono::milliseconds(100), .credentials = *creds});
  ClientTlsContext ctx = NewClientTlsContext(client_);
  const int fd = ConnectLoopback(quick.port());
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx.get());
  ASSERT_TRUE(SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1);
  const std::string hello =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_EQ(SSL_write(ssl, hello.data(), static_cast<int>(hello.size())),
            static_cast<int>(hello.size()));
  // Everything until the server closes (each read bounded by the socket's receive timeout).
  std::string in;
  char buf[4096];
  for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;) in.append(buf, static_cast<size_t>(n));
  SSL_free(ssl);
  ::close(fd);
  bool goaway = false;
  for (size_t off = 0; off + 9 <= in.size();) {
    const size_t len = static_cast<uint8_t>(in[off]) << 16 |
                       static_cast<uint8_t>(in[off + 1]) << 8 | static_cast<uint8_t>(in[off + 2]);
    if (in[off + 3] == NGHTTP2_GOAWAY && off + 9 + len <= in.size() && len >= 8) {
      goaway = true;
      EXPECT_EQ(in.substr(off + 9, 8), std::string(8, '\0')) << "last stream 0, NO_ERROR";
    }
    off += 9 + len;
  }
  EXPECT_TRUE(goaway) << in.size() << " bytes before the close, no GOAWAY among them";
}

}  // namespace
}  // namespace kms::rpc
