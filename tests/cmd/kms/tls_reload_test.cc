// The built kms binary serving mutual TLS while its certificate files are replaced: with
// grpc.tls.reloadInterval set, a new set is served to new connections, logged with its subject,
// serial, fingerprint and expiry and counted; a set that does not load, or whose certificate is
// out of its validity, is logged once and the old one stays; with no interval the files are
// read once. Certificates out of their validity or near their end at start are warnings. What is
// served is checked with `openssl s_client`, as an operator would.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/app/metrics/exposition_test_util.h"
#include "pkg/rpc/testing/test_certs.h"
#include "tests/support/child_process.h"
#include "tests/support/kms_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using kms::rpc::testing::IssueCert;
using kms::rpc::testing::MakeCa;
using kms::rpc::testing::PemPair;
using kms::testing::FreePort;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = KMS_BINARY;
constexpr char kReloaded[] = "TLS files reloaded";
constexpr char kNotReloaded[] = "TLS files changed but not reloaded";

// Writes `content` to `path` as certificate tools do: a new file renamed over the old one.
void WriteByRename(const std::string& path, const std::string& content) {
  std::ofstream(path + ".new", std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0) << path;
}

// The body of GET `path` from 127.0.0.1:`port` (every wait bounded by Connect's timeouts).
std::string HttpGetBody(int port, const std::string& path) {
  kms::testing::Fd fd = kms::testing::Connect(port);
  if (fd.get() < 0) return "";
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  const size_t end = got.find("\r\n\r\n");
  return end == std::string::npos ? "" : got.substr(end + 4);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KmsTlsReloadTest : public kms::testing::TempDirTest {
 protected:
  KmsTlsReloadTest() : TempDirTest("kms_tls_reload_test_") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    server_ca_ = MakeCa("server ca");
    client_ca_ = MakeCa("client ca");
    first_ = IssueCert(server_ca_, "kms server one", true);
    second_ = IssueCert(server_ca_, "kms server two", true);
    const PemPair client = IssueCert(client_ca_, "client", false);
    ca_file_ = dir_ + "/ca.pem";
    cert_file_ = dir_ + "/server.pem";
    key_file_ = dir_ + "/server.key";
    client_cert_ = dir_ + "/client.pem";
    client_key_ = dir_ + "/client.key";
    std::ofstream(ca_file_) << client_ca_.cert;
    std::ofstream(cert_file_) << first_.cert;
    std::ofstream(key_file_) << first_.key;
    std::ofstream(client_cert_) << client.cert;
    std::ofstream(client_key_) << client.key;
  }
  void TearDown() override {
    if (process_) process_->Signal(SIGTERM);
    process_.reset();
    TempDirTest::TearDown();
  }

  // Starts kms serving mutual TLS from the files, with `tls_extra` added to grpc.tls and
  // metrics on.
  void Start(const std::string& tls_extra) {
    grpc_port_ = FreePort();
    http_port_ = FreePort();
    const std::string path = dir_ + "/kms.yaml";
    std::ofstream(path) << "recordsMasterKeySecret: tls-reload-test-master-secret\n"
                        << "http: {host: 127.0.0.1, port: " << http_port_ << "}\n"
                        << "grpc:\n  host: 127.0.0.1\n  port: " << grpc_port_ << "\n"
                        << "  tls: {isEnabled: true, caFile: " << ca_file_
                        << ", certFile: " << cert_file_ << ", keyFile: " << key_file_ << tls_extra
                        << "}\n"
                        << "metrics: {enabled: true}\n";
    process_ = kms::testing::KmsProcess::Start(kBinary, {"-config", path},
                                               {{"RECORDS_PEPPER", "ReloadPepper01234567"}});
    ASSERT_NE(process_, nullptr);
    ASSERT_TRUE(process_->WaitServing()) << process_->Out() << process_->Err();
    ASSERT_TRUE(process_->WaitFor([](const std::string& out, const std::string&) {
      return out.find("Start serve GRPC at") != std::string::npos;
    })) << process_->Out();
  }

  // The subject line `openssl s_client` prints for the certificate a new connection gets;
  // empty when the handshake fails.
  std::string Served() {
    const std::string script = "openssl s_client -connect 127.0.0.1:" + std::to_string(grpc_port_) +
                               " -alpn h2 -cert " + client_cert_ + " -key " + client_key_ +
                               " </dev/null 2>/dev/null | openssl x509 -noout -subject";
    kms::testing::ProcessResult r = kms::testing::RunProcess(
        "/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(20));
    return r.exited && r.status == 0 ? r.out : "";
  }

  // The TLS reload counter's value for `outcome`; NaN when it is not exported.
  double Reloads(const std::string& outcome) {
    const std::string body = HttpGetBody(http_port_, "/metrics");
    absl::StatusOr<kms::app::metrics::testing::Exposition> e =
        kms::app::metrics::testing::ParseExposition(body);
    EXPECT_TRUE(e.ok()) << body;
    return e.ok() ? e->Get("kms_tls_reloads_total{outcome=\"" + outcome + "\"}") : -1;
  }

  // Waits (bounded) until the counter for `outcome` reads `want`, past the endpoint's scrape
  // cache, and returns its last value.
  double WaitReloads(const std::string& outcome, double want) {
    double got = Reloads(outcome);
    for (int i = 0; i < 50 && got != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      got = Reloads(outcome);
    }
    return got;
  }

  std::string ca_file_, cert_file_, key_file_, client_cert_, client_key_;
  PemPair server_ca_, client_ca_, first_, second_;
  int grpc_port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<kms::testing::KmsProcess> process_;
};

TEST_F(KmsTlsReloadTest, NewSetIsServedLoggedAndCountedAndABadOneWarnsOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(", reloadInterval: 100ms"));
  EXPECT_THAT(Served(), HasSubstr("CN = kms server one"));
  EXPECT_EQ(Reloads("success"), 0);
  EXPECT_EQ(Reloads("failure"), 0);

  // The key first, then the certificate: a check in between sees a mismatched pair.
  WriteByRename(key_file_, second_.key);
  WriteByRename(cert_file_, second_.cert);
  ASSERT_TRUE(process_->WaitFor([](const std::string& out, const std::string&) {
    return out.find(kReloaded) != std::string::npos;
  })) << process_->Out();
  EXPECT_THAT(process_->Out(),
              HasSubstr(std::string(kReloaded) +
                        ": new connections get certificate subject=\\\"CN=kms server two\\\" "
                        "serial="));
  EXPECT_THAT(process_->Out(), HasSubstr(" notAfter=20"));
  EXPECT_THAT(Served(), HasSubstr("CN = kms server two"));
  EXPECT_EQ(WaitReloads("success", 1), 1);

  // A certificate whose key is not in the key file: one warning over many intervals, and the
  // certificate in use stays.
  const size_t mark = process_->Out().size();
  WriteByRename(cert_file_, first_.cert);
  ASSERT_TRUE(process_->WaitFor([mark](const std::string& out, const std::string&) {
    return out.find("private key does not match public key", mark) != std::string::npos;
  })) << process_->Out();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string out = process_->Out();
  EXPECT_EQ(Count(out.substr(mark), kNotReloaded), 1u) << out;
  EXPECT_THAT(out.substr(mark),
              HasSubstr(std::string(kNotReloaded) + ", the previous ones stay in use: cert file " +
                        cert_file_ + " with key file " + key_file_ +
                        ": tls: private key does not match public key"));
  EXPECT_THAT(Served(), HasSubstr("CN = kms server two"));
  // Every warning was counted, and nothing else.
  const double warnings = static_cast<double>(Count(out, kNotReloaded));
  EXPECT_EQ(WaitReloads("failure", warnings), warnings);
  EXPECT_EQ(Reloads("success"), 1);

  // No key material anywhere in the output.
  for (const PemPair* p : {&first_, &second_}) {
    const std::string body = p->key.substr(p->key.find('\n') + 1, 40);
    EXPECT_THAT(out + process_->Err(), Not(HasSubstr(body)));
  }
  EXPECT_THAT(out, Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(KmsTlsReloadTest, WithoutAnIntervalTheFilesAreReadOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  WriteByRename(key_file_, second_.key);
  WriteByRename(cert_file_, second_.cert);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_THAT(Served(), HasSubstr("CN = kms server one"));
  EXPECT_THAT(process_->Out(), Not(HasSubstr("TLS files")));
  EXPECT_TRUE(std::isnan(Reloads("success")));
}

}  // namespace

namespace {

constexpr long kDay = 24 * 3600;

// Certificates out of their validity at start: each is a warning naming the file and the
// dates, and the service starts and serves all the same (with an expired certificate every
// handshake then fails, which is the clients' verdict).
TEST_F(KmsTlsReloadTest, CertificateValidityAtStart) {
  struct Case {
    std::string name;
    kms::rpc::testing::Validity server;
    kms::rpc::testing::Validity client_ca;
    std::string want;  // in the warning, after the file's name
  };
  const Case cases[] = {
      {"expired",
       {-2 * kDay, -kDay},
       {},
       "certificate \\\"CN=kms server\\\" is expired (notBefore 20"},
      {"not yet valid",
       {kDay, 2 * kDay},
       {},
       "certificate \\\"CN=kms server\\\" is not yet valid (notBefore 20"},
      {"six days left",
       {-kDay, 6 * kDay},
       {},
       "certificate \\\"CN=kms server\\\" expires within 6 days (notAfter 20"},
      {"CA expired", {}, {-2 * kDay, -kDay}, "CA certificate \\\"CN=old client ca\\\" is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PemPair server = IssueCert(server_ca_, "kms server", true, c.server);
    std::ofstream(cert_file_, std::ios::trunc) << server.cert;
    std::ofstream(key_file_, std::ios::trunc) << server.key;
    std::ofstream(ca_file_, std::ios::trunc) << MakeCa("old client ca", c.client_ca).cert;
    ASSERT_NO_FATAL_FAILURE(Start(""));
    const std::string file =
        c.name == "CA expired" ? "TLS ca file " + ca_file_ : "TLS cert file " + cert_file_;
    EXPECT_THAT(process_->Out(), HasSubstr("\"level\":\"[WARN]\""));
    EXPECT_THAT(process_->Out(), HasSubstr(file + ": " + c.want)) << process_->Out();
    EXPECT_THAT(process_->Out(), HasSubstr("notAfter 20"));
    process_->Signal(SIGTERM);
    const kms::testing::ProcessOutcome o = process_->Finish();
    EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
    process_.reset();
  }
}

// At reload a server certificate out of its validity is refused and the old set stays, with a
// warning naming the file and the dates; one near its end loads with the reminder. The
// certificate's end is exported per file, and the reload line names the CA set when only the CA
// file changed.
TEST_F(KmsTlsReloadTest, CertificateValidityAtReload) {
  ASSERT_NO_FATAL_FAILURE(Start(", reloadInterval: 100ms"));
  const auto metric = [this](const std::string& file) {
    absl::StatusOr<kms::app::metrics::testing::Exposition> e =
        kms::app::metrics::testing::ParseExposition(HttpGetBody(http_port_, "/metrics"));
    return e.ok() ? e->Get("kms_tls_certificate_not_after_seconds{file=\"" + file + "\"}") : -1;
  };
  const double first_end = metric(cert_file_);
  EXPECT_NEAR(first_end, static_cast<double>(std::time(nullptr) + 30 * kDay), 60);
  EXPECT_NEAR(metric(ca_file_), static_cast<double>(std::time(nullptr) + 30 * kDay), 60);

  const PemPair expired = IssueCert(server_ca_, "kms server expired", true, {-2 * kDay, -kDay});
  WriteByRename(key_file_, expired.key);
  WriteByRename(cert_file_, expired.cert);
  ASSERT_TRUE(process_->WaitFor([](const std::string& out, const std::string&) {
    return out.find("is expired") != std::string::npos;
  })) << process_->Out();
  EXPECT_THAT(process_->Out(),
              HasSubstr(std::string(kNotReloaded) + ", the previous ones stay in use: cert file " +
                        cert_file_ +
                        ": certificate \\\"CN=kms server expired\\\" is expired (notBefore 20"));
  EXPECT_THAT(Served(), HasSubstr("CN = kms server one"));
  // Every warning counted (a stalled test between the two renames may add a mismatch's).
  const double warnings = static_cast<double>(Count(process_->Out(), kNotReloaded));
  EXPECT_EQ(WaitReloads("failure", warnings), warnings);
  EXPECT_EQ(metric(cert_file_), first_end);

  const PemPair ending = IssueCert(server_ca_, "kms server ending", true, {-kDay, 6 * kDay});
  WriteByRename(key_file_, ending.key);
  WriteByRename(cert_file_, ending.cert);
  ASSERT_TRUE(process_->WaitFor([](const std::string& out, const std::string&) {
    return out.find("expires within 6 days") != std::string::npos;
  })) << process_->Out();
  EXPECT_THAT(process_->Out(), HasSubstr(std::string(kReloaded) +
                                         ": new connections get certificate subject=\\\"CN=kms "
                                         "server ending\\\" serial="));
  EXPECT_THAT(Served(), HasSubstr("CN = kms server ending"));
  EXPECT_EQ(WaitReloads("success", 1), 1);
  EXPECT_NEAR(metric(cert_file_), static_cast<double>(std::time(nullptr) + 6 * kDay), 60);

  // Only the CA file changes: the line names the new CA set.
  const size_t mark = process_->Out().size();
  std::ofstream(ca_file_ + ".new") << client_ca_.cert << MakeCa("second client ca").cert;
  ASSERT_EQ(std::rename((ca_file_ + ".new").c_str(), ca_file_.c_str()), 0);
  ASSERT_TRUE(process_->WaitFor([mark](const std::string& out, const std::string&) {
    return out.find("second client ca", mark) != std::string::npos;
  })) << process_->Out();
  EXPECT_THAT(process_->Out().substr(mark), HasSubstr("subject=\\\"CN=kms server ending\\\""));
  EXPECT_THAT(process_->Out().substr(mark),
              HasSubstr("client certificates are verified against ca file " + ca_file_ +
                        ": [subject=\\\"CN=client ca\\\" sha256="));
}

}  // namespace
