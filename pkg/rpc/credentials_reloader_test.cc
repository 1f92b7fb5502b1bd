// Certificate rotation on a serving TLS server, with certificates made by the test: what new
// handshakes see after the files change (by rename or in place), what established connections
// keep, and what a set that does not load leaves in place.
#include "pkg/rpc/credentials_reloader.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/testing/h2_test_client.h"
#include "pkg/rpc/testing/test_certs.h"
#include "pkg/rpc/testing/test_server.h"
#include "pkg/rpc/testing/testdata/echo.grpc.pb.h"

namespace kms::rpc {
namespace {

using ::testing::AllOf;
using testing::ConnectLoopback;
using ::testing::HasSubstr;
using testing::IssueCert;
using testing::MakeCa;
using testing::NewClientTlsContext;
using ::testing::Not;
using testing::PemPair;
using testing::TempDir;
using testing::TestServer;

// Replaces `path` the way certificate tools do: a new file renamed over the old one.
void WriteByRename(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0) << path;
}

// Rewrites `path` in place: the same inode, truncated and written again.
void WriteInPlace(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// What a fresh connection presenting `client` gets: whether the server accepted the
// certificate (it answered the HTTP/2 preface with its SETTINGS rather than an alert) and the
// common name of the certificate it served.
struct Handshake {
  bool accepted = false;
  std::string served;
};

Handshake Connect(uint16_t port, const PemPair& client) {
  Handshake h;
  const testing::ClientTlsContext ctx = NewClientTlsContext(client);

  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  const int fd = ConnectLoopback(port);
  SSL* ssl = SSL_new(ctx.get());
  if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    if (X509* served = SSL_get0_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(served), NID_commonName, cn, sizeof(cn));
      h.served = cn;
    }
    // Under TLS 1.3 the server judges the client certificate after the client has finished:
    // a refusal arrives as an alert in place of the server's first HTTP/2 bytes.
    char buf[64];
    h.accepted =
        SSL_write(ssl, kPreface, sizeof(kPreface) - 1) > 0 && SSL_read(ssl, buf, sizeof(buf)) > 0;
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  if (fd >= 0) ::close(fd);
  return h;
}

// The reports a reloader made, safe to read while it runs.
class Reports {
 public:
  ReloadReports Sink() {
    return {.loaded =
                [this](const ServerTlsMaterial& m) {
                  std::lock_guard<std::mutex> lock(mu_);
                  loaded_.push_back(m.certificate.subject + " until " + m.certificate.not_after);
                },
            .refused =
                [this](std::string_view reason) {
                  std::lock_guard<std::mutex> lock(mu_);
                  refused_.emplace_back(reason);
                }};
  }
  std::vector<std::string> loaded() {
    std::lock_guard<std::mutex> lock(mu_);
    return loaded_;
  }
  std::vector<std::string> refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> loaded_, refused_;
};

class CredentialsReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ca_ = MakeCa("server ca");
    first_ = IssueCert(server_ca_, "kms server one", true);
    second_ = IssueCert(server_ca_, "kms server two", true);
    client_ca_ = MakeCa("client ca one");
    next_client_ca_ = MakeCa("client ca two");
    client_ = IssueCert(client_ca_, "client one", false);
    next_client_ = IssueCert(next_client_ca_, "client two", false);
    files_ = {dir_.Write("ca.pem", client_ca_.cert), dir_.Write("server.pem", first_.cert),
              dir_.Write("server.key", first_.key)};
  }

  // Serves Echo with credentials built from the files as they are now, reloaded every
  // `interval` (a long one leaves the checks to CheckNow).
  void Serve(std::chrono::nanoseconds interval = std::chrono::hours(1)) {
    const TlsFilesSnapshot in_use = ReadTlsFiles(files_);
    absl::StatusOr<ServerTlsMaterial> material = BuildServerTlsMaterial(files_, in_use);
    ASSERT_TRUE(material.ok()) << material.status();
    server_ = std::make_unique<TestServer>(ServerOptions{.credentials = material->credentials});
    absl::StatusOr<std::unique_ptr<CredentialsReloader>> reloader = CredentialsReloader::Start(
        files_, interval, material->credentials, in_use, reports_.Sink());
    ASSERT_TRUE(reloader.ok()) << reloader.status();
    reloader_ = *std::move(reloader);
  }

  // Writes a whole set at once by rename.
  void Install(const std::string& ca, const PemPair& server) {
    WriteByRename(files_.ca_file, ca);
    WriteByRename(files_.cert_file, server.cert);
    WriteByRename(files_.key_file, server.key);
  }

  std::shared_ptr<grpc::Channel> Channel(const PemPair& client) {
    grpc::SslCredentialsOptions opts{server_ca_.cert, client.key, client.cert};
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                     grpc::SslCredentials(opts), args);
  }

  TempDir dir_;
  PemPair server_ca_, first_, second_, client_ca_, next_client_ca_, client_, next_client_;
  TlsFiles files_;
  Reports reports_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<CredentialsReloader> reloader_;
};

// A new server certificate and a new client CA while clients keep calling: their connections
// carry on (a dropped one would reconnect with a certificate the server no longer trusts, and
// its calls would fail), new handshakes get the new certificate, and only clients of the new
// authority are let in.
TEST_F(CredentialsReloaderTest, RotationUnderLoadKeepsEstablishedConnections) {
  Serve();
  constexpr int kClients = 3;
  constexpr int kMaxCallsEach = 5000;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::atomic<int>> done(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i, channel = Channel(client_)] {
      auto stub = rpctest::Echo::NewStub(channel);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int n = 0; n < kMaxCallsEach && !stop && std::chrono::steady_clock::now() < end; ++n) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        rpctest::EchoRequest req;
        req.set_text("rotate");
        rpctest::EchoResponse resp;
        if (!stub->Say(&ctx, req, &resp).ok()) ++failed;
        ++done[i];
      }
    });
  }
  auto wait_each_past = [&](int calls) {
    for (int i = 0; i < 1000; ++i) {
      bool all = true;
      for (const auto& d : done) all = all && d >= calls;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(wait_each_past(5)) << "the clients never got going";

  Install(next_client_ca_.cert, second_);
  reloader_->CheckNow();
  int before[kClients];
  for (int i = 0; i < kClients; ++i) before[i] = done[i];

  EXPECT_THAT(reports_.loaded(), ::testing::ElementsAre(HasSubstr("CN=kms server two until ")));
  EXPECT_THAT(reports_.refused(), ::testing::IsEmpty());
  const Handshake fresh = Connect(server_->port(), next_client_);
  EXPECT_TRUE(fresh.accepted);
  EXPECT_EQ(fresh.served, "kms server two");
  const Handshake old_client = Connect(server_->port(), client_);
  EXPECT_FALSE(old_client.accepted) << "a client of the replaced authority was let in";

  // Every established connection goes on calling after the rotation.
  bool progressed = false;
  for (int attempt = 0; attempt < 1000 && !progressed; ++attempt) {
    progressed = true;
    for (int i = 0; i < kClients; ++i) progressed = progressed && done[i] >= before[i] + 50;
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(progressed) << "an established connection stopped calling";
  EXPECT_EQ(failed, 0);

  // A new channel of the old authority's client is refused; one of the new authority works.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  rpctest::EchoResponse resp;
  EXPECT_FALSE(rpctest::Echo::NewStub(Channel(client_))->Say(&ctx, {}, &resp).ok());
  grpc::ClientContext ctx2;
  ctx2.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(rpctest::Echo::NewStub(Channel(next_client_))->Say(&ctx2, {}, &resp).ok());
}

// A set that does not load leaves the certificate in use in place, and is reported once
// however many checks see it; undoing the change is silent, and a set that loads afterwards
// takes over.
TEST_F(CredentialsReloaderTest, RefusedSetKeepsTheContextAndIsReportedOnce) {
  Serve();
  const std::string half_bundle =
      client_ca_.cert + next_client_ca_.cert.substr(0, next_client_ca_.cert.size() / 2);
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key of another certificate", [&] { WriteByRename(files_.cert_file, second_.cert); },
       "cert file " + files_.cert_file + " with key file " + files_.key_file +
           ": tls: private key does not match public key"},
      {"key file missing", [&] { ASSERT_EQ(::unlink(files_.key_file.c_str()), 0); },
       "open " + files_.key_file + ": no such file or directory"},
      {"CA file without a certificate",
       [&] {
         WriteInPlace(files_.ca_file, "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
       },
       "failed to add client CA's certificate: no certificate in " + files_.ca_file},
      {"CA bundle cut off halfway through its second certificate",
       [&] { WriteInPlace(files_.ca_file, half_bundle); },
       files_.ca_file + ": the last PEM block has no END line; the file may be half-written"},
      {"certificate file empty", [&] { WriteInPlace(files_.cert_file, ""); },
       "cert file " + files_.cert_file + " with key file " + files_.key_file +
           ": tls: failed to find any PEM data in certificate input"},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    c.spoil();
    for (int i = 0; i < 3; ++i) reloader_->CheckNow();
    const std::vector<std::string> got = reports_.refused();
    ASSERT_EQ(got.size(), refused + 1) << c.name;
    EXPECT_THAT(got.back(), AllOf(HasSubstr(c.want), Not(HasSubstr("PRIVATE KEY")),
                                  Not(HasSubstr(first_.key.substr(40, 20)))))
        << c.name;
    ++refused;
    const Handshake h = Connect(server_->port(), client_);
    EXPECT_TRUE(h.accepted) << c.name;
    EXPECT_EQ(h.served, "kms server one") << c.name;

    Install(client_ca_.cert, first_);  // undone: the set in use, nothing to report
    reloader_->CheckNow();
    EXPECT_EQ(reports_.refused().size(), refused) << c.name;
  }
  EXPECT_THAT(reports_.loaded(), ::testing::IsEmpty());

  // A mismatched pair completed by its key at the next check is loaded, and the half-done
  // rotation seen in between is not reported.
  WriteByRename(files_.cert_file, second_.cert);
  reloader_->CheckNow();
  WriteByRename(files_.key_file, second_.key);
  reloader_->CheckNow();
  EXPECT_EQ(reports_.refused().size(), refused);
  EXPECT_THAT(reports_.loaded(), ::testing::ElementsAre(HasSubstr("CN=kms server two")));
  EXPECT_EQ(Connect(server_->port(), client_).served, "kms server two");
}

// A server certificate out of its validity is refused like a set that does not load: clients
// would refuse every new handshake. The dates and the file are in the report.
TEST_F(CredentialsReloaderTest, CertificateOutOfItsValidityIsRefused) {
  Serve();
  struct Case {
    std::string name;
    testing::Validity validity;
    std::string want;
  };
  const Case cases[] = {
      {"expired", {-7200, -3600}, "\"CN=kms server three\" is expired (notBefore 20"},
      {"not yet valid", {3600, 7200}, "\"CN=kms server three\" is not yet valid (notBefore 20"},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    const PemPair lapsed = IssueCert(server_ca_, "kms server three", true, c.validity);
    WriteByRename(files_.key_file, lapsed.key);
    WriteByRename(files_.cert_file, lapsed.cert);
    for (int i = 0; i < 3; ++i) reloader_->CheckNow();
    ASSERT_EQ(reports_.refused().size(), ++refused) << c.name;
    EXPECT_THAT(reports_.refused().back(),
                AllOf(HasSubstr("cert file " + files_.cert_file + ": certificate " + c.want),
                      HasSubstr(", notAfter 20")))
        << c.name;
    EXPECT_EQ(Connect(server_->port(), client_).served, "kms server one") << c.name;
  }
  // A valid one after them loads.
  Install(client_ca_.cert, second_);
  reloader_->CheckNow();
  EXPECT_THAT(reports_.loaded(), ::testing::ElementsAre(HasSubstr("CN=kms server two")));
  EXPECT_EQ(reports_.refused().size(), refused);
}

// A key that does not fit the certificate is reported at the check after the one that first saw
// it, when nothing has changed since; a change in between starts over.
TEST_F(CredentialsReloaderTest, MismatchedPairIsReportedOneCheckLater) {
  Serve();
  WriteByRename(files_.key_file, second_.key);
  reloader_->CheckNow();
  EXPECT_THAT(reports_.refused(), ::testing::IsEmpty());
  WriteByRename(files_.key_file, IssueCert(server_ca_, "other", true).key);
  reloader_->CheckNow();
  EXPECT_THAT(reports_.refused(), ::testing::IsEmpty());
  reloader_->CheckNow();
  ASSERT_EQ(reports_.refused().size(), 1u);
  EXPECT_THAT(reports_.refused().back(), HasSubstr("private key does not match public key"));
  reloader_->CheckNow();
  EXPECT_EQ(reports_.refused().size(), 1u);
  EXPECT_EQ(Connect(server_->port(), client_).served, "kms server one");
  EXPECT_THAT(reports_.loaded(), ::testing::IsEmpty());
}

// Damage the start reads past (a stray, unterminated BEGIN line before the blocks) does not
// block a renewal: a reload reads the files as the start does.
TEST_F(CredentialsReloaderTest, DamageReadPastAtStartDoesNotBlockARenewal) {
  Serve();
  Install("-----BEGIN CERTIFICATE-----\n" + client_ca_.cert,
          PemPair{"-----BEGIN CERTIFICATE-----\n" + second_.cert, second_.key});
  reloader_->CheckNow();
  EXPECT_THAT(reports_.refused(), ::testing::IsEmpty());
  EXPECT_THAT(reports_.loaded(), ::testing::ElementsAre(HasSubstr("CN=kms server two")));
  EXPECT_EQ(Connect(server_->port(), client_).served, "kms server two");
}

// The timer notices a set written by rename (as certificate tools do) and one rewritten in
// place (same inode), in turn.
TEST_F(CredentialsReloaderTest, TimerPicksUpRenamedAndRewrittenFiles) {
  Serve(std::chrono::milliseconds(20));
  struct Case {
    std::string name;
    std::function<void(const std::string&, const std::string&)> write;
    const PemPair* to;
  };
  const Case cases[] = {
      {"renamed over", WriteByRename, &second_},
      {"rewritten in place", WriteInPlace, &first_},
      {"renamed over again", WriteByRename, &second_},
  };
  size_t loaded = 0;
  for (const Case& c : cases) {
    // The key first: a check between the two writes sees a mismatched pair and waits.
    c.write(files_.key_file, c.to->key);
    c.write(files_.cert_file, c.to->cert);
    const std::string want = c.to == &first_ ? "kms server one" : "kms server two";
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = reports_.loaded().size() > loaded && Connect(server_->port(), client_).served == want;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << c.name;
    loaded = reports_.loaded().size();
    EXPECT_THAT(reports_.loaded().back(), HasSubstr("CN=" + want)) << c.name;
  }
  // The reloader stops at once when destroyed, though its interval is running.
  const auto start = std::chrono::steady_clock::now();
  reloader_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The destructor ends a long wait at once.
TEST_F(CredentialsReloaderTest, StopsPromptlyWhateverTheInterval) {
  for (auto interval :
       {std::chrono::nanoseconds(std::chrono::hours(24 * 365)), std::chrono::nanoseconds::max()}) {
    Serve(interval);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    reloader_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    server_.reset();
  }
}

}  // namespace
}  // namespace kms::rpc
