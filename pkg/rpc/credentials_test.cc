#include "pkg/rpc/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/rpc/testing/test_certs.h"

namespace kms::rpc {
namespace {

using ::testing::HasSubstr;
using testing::IssueCert;
using testing::MakeCa;
using testing::TempDir;

class RpcCredentialsTest : public ::testing::Test {
 protected:
  testing::PemPair ca_ = MakeCa("test ca");
  testing::PemPair server_ = IssueCert(ca_, "server", true);
  testing::PemPair other_ = IssueCert(ca_, "other", true);
  TempDir dir_;
};

TEST_F(RpcCredentialsTest, LoadX509KeyPairFailuresReadLikeGo) {
  std::string cert = dir_.Write("cert.pem", server_.cert);
  std::string key = dir_.Write("key.pem", server_.key);
  std::string empty = dir_.Write("empty.pem", "");
  std::string garbage = dir_.Write("garbage.pem", "not pem at all\n");
  std::string other_key = dir_.Write("other-key.pem", other_.key);
  std::string key_as_cert = dir_.Write("key-as-cert.pem", server_.key);
  std::string cert_as_key = dir_.Write("cert-as-key.pem", server_.cert);
  std::string bad_der =
      dir_.Write("bad-der.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  std::string bad_key =
      dir_.Write("bad-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string missing = dir_.path() + "/missing.pem";
  struct Case {
    std::string name, cert, key, want;
  };
  const Case cases[] = {
      {"missing cert file", missing, key, "open " + missing + ": no such file or directory"},
      {"missing key file", cert, missing, "open " + missing + ": no such file or directory"},
      {"cert is a directory", dir_.path(), key, "read " + dir_.path() + ": is a directory"},
      {"empty cert", empty, key, "tls: failed to find any PEM data in certificate input"},
      {"garbage cert", garbage, key, "tls: failed to find any PEM data in certificate input"},
      {"key given as cert", key_as_cert, key,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"undecodable cert", bad_der, key, "x509: malformed certificate"},
      {"empty key", cert, empty, "tls: failed to find any PEM data in key input"},
      {"cert given as key", cert, cert_as_key,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"undecodable key", cert, bad_key, "tls: failed to parse private key"},
      {"key of another cert", cert, other_key, "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<KeyPair> pair = LoadX509KeyPair(c.cert, c.key);
    ASSERT_FALSE(pair.ok()) << c.name;
    EXPECT_EQ(pair.status().message(), c.want) << c.name;
  }
}

TEST_F(RpcCredentialsTest, KeyPairSkipsOtherBlocksAndKeepsTheChain) {
  testing::PemPair intermediate = IssueCert(ca_, "intermediate", false);
  std::string cert_pem =
      "leading text\n-----BEGIN PARAMETERS-----\nAAAA\n-----END PARAMETERS-----\n" + server_.cert +
      intermediate.cert;
  std::string key_pem =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
      server_.key;
  absl::StatusOr<KeyPair> pair = X509KeyPair(cert_pem, key_pem);
  ASSERT_TRUE(pair.ok()) << pair.status();
  EXPECT_EQ(pair->chain.size(), 2u);

  absl::StatusOr<KeyPair> only_params =
      X509KeyPair(server_.cert,
                  "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n");
  ASSERT_FALSE(only_params.ok());
  EXPECT_EQ(only_params.status().message(),
            "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
            "skipping PEM blocks of the following types: [EC PARAMETERS]");
}

TEST_F(RpcCredentialsTest, CertPoolTakesEveryParsableCertificate) {
  testing::PemPair ca2 = MakeCa("second ca");
  struct Case {
    std::string name, pem;
    bool want_added;
    size_t want_size;
  };
  const Case cases[] = {
      {"one", ca_.cert, true, 1},
      {"two with a key between", ca_.cert + ca_.key + ca2.cert, true, 2},
      {"bad block skipped",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca2.cert, true, 1},
      {"broken base64 skipped",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + ca2.cert, true, 1},
      {"only a key", ca_.key, false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    CertPool pool;
    EXPECT_EQ(pool.AppendCertsFromPem(c.pem), c.want_added) << c.name;
    EXPECT_EQ(pool.certs().size(), c.want_size) << c.name;
  }
}

TEST_F(RpcCredentialsTest, NewServerTlsCredentials) {
  absl::StatusOr<KeyPair> pair = X509KeyPair(server_.cert, server_.key);
  ASSERT_TRUE(pair.ok());
  CertPool pool;
  ASSERT_TRUE(pool.AppendCertsFromPem(ca_.cert));

  TlsConfig no_cas{.certificate = std::move(*pair), .client_cas = {}};
  absl::StatusOr<std::shared_ptr<const ServerCredentials>> creds = NewServerTlsCredentials(no_cas);
  ASSERT_FALSE(creds.ok());
  EXPECT_THAT(creds.status().message(), HasSubstr("no client certificate authorities"));

  TlsConfig ok{.certificate = std::move(no_cas.certificate), .client_cas = pool};
  creds = NewServerTlsCredentials(ok);
  ASSERT_TRUE(creds.ok()) << creds.status();
  const std::shared_ptr<SSL_CTX> ctx = (*creds)->ctx();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);

  TlsConfig no_cert{.certificate = {}, .client_cas = pool};
  EXPECT_FALSE(NewServerTlsCredentials(no_cert).ok());
}

}  // namespace
}  // namespace kms::rpc
