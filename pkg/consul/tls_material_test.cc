/*
 * Tests LoadClientTlsMaterial against files written into a per-test temporary directory. One test
 * loads good CAs and a client pair and compares the resulting PEM text. The other runs a table of
 * bad settings and checks that each fails with a message containing the expected text.
 * Certificates come from SelfSigned at run time, so no fixture files are kept.
 */
#include "pkg/consul/tls_material.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/tls/testing/test_pki.h"
#include "tests/support/temp_dir.h"

namespace kms::consul {
namespace {

using ::testing::HasSubstr;

class ClientTlsMaterialTest : public kms::testing::TempDirTest {
 protected:
  ClientTlsMaterialTest() : TempDirTest("consul_tls_") {}
  // Creates any missing parent directories first, so nested names such as "cas/sub/b.pem" work.
  // Returns the full path, ready to go straight into TlsSettings.
  std::string Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
};

TEST_F(ClientTlsMaterialTest, LoadsCAsAndClientPair) {
  tls::testing::PemPair ca = tls::testing::SelfSigned("ca");
  tls::testing::PemPair client = tls::testing::SelfSigned("client");
  // The leading comment line is not a certificate and is dropped, so ca_pem ends up equal to
  // ca.cert alone.
  const std::string ca_file = Write("ca.pem", "# comment\n" + ca.cert);
  Write("cas/a.pem", ca.cert);
  Write("cas/sub/b.pem", client.cert);

  absl::StatusOr<ClientTlsMaterial> m =
      LoadClientTlsMaterial({.ca_file = ca_file,
                             .cert_file = Write("c.pem", client.cert),
                             .key_file = Write("k.pem", client.key)});
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->ca_pem, ca.cert);
  EXPECT_EQ(m->cert_pem, client.cert);

  // The directory is walked recursively and in name order: a.pem, then sub/b.pem. So ca.cert comes
  // before client.cert.
  m = LoadClientTlsMaterial({.ca_path = dir_ + "/cas"});
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->ca_pem, ca.cert + client.cert);

  m = LoadClientTlsMaterial({});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ca_pem, "");  // the system's CAs
}

TEST_F(ClientTlsMaterialTest, Failures) {
  tls::testing::PemPair a = tls::testing::SelfSigned("a");
  tls::testing::PemPair b = tls::testing::SelfSigned("b");
  const std::string junk = Write("junk.pem", "not a certificate\n");
  // badcas holds one good file and one non-PEM file. z.txt sorts after good.pem, so the path case
  // fails on z.txt after good.pem has already loaded.
  Write("badcas/good.pem", a.cert);
  Write("badcas/z.txt", "junk");
  struct Case {
    std::string name;
    TlsSettings tls;
    std::string want;
  };
  // Each case gives the settings and a substring of the expected message. The client pair is
  // checked before the CAs. When both a CA file and a CA path are set, only the file is used.
  const std::vector<Case> cases = {
      {"cert without key",
       {.cert_file = Write("c1.pem", a.cert)},
       "both client cert and client key must be provided"},
      {"key without cert",
       {.key_file = Write("k1.pem", a.key)},
       "both client cert and client key must be provided"},
      {"missing cert file",
       {.cert_file = dir_ + "/none.pem", .key_file = Write("k2.pem", a.key)},
       "open " + dir_ + "/none.pem: no such file or directory"},
      {"cert not PEM",
       {.cert_file = junk, .key_file = Write("k3.pem", a.key)},
       "tls: failed to find any PEM data in certificate input"},
      {"key not PEM",
       {.cert_file = Write("c4.pem", a.cert), .key_file = junk},
       "tls: failed to find any PEM data in key input"},
      // The HTTP layer would refuse the whole chain at the first request.
      {"damaged block after the client cert",
       {.cert_file = Write(
            "c6.pem", a.cert + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
        .key_file = Write("k6.pem", a.key)},
       "tls: failed to find any PEM data in certificate input"},
      {"key of another cert",
       {.cert_file = Write("c5.pem", a.cert), .key_file = Write("k5.pem", b.key)},
       "tls: private key does not match public key"},
      {"missing CA file",
       {.ca_file = dir_ + "/none.pem"},
       "Error loading CA File: open " + dir_ + "/none.pem: no such file or directory"},
      {"CA file without PEM",
       {.ca_file = junk},
       "Error loading CA File: Couldn't parse PEM in: " + junk},
      {"CA file wins over a bad path",
       {.ca_file = junk, .ca_path = dir_ + "/badcas"},
       "Error loading CA File: Couldn't parse PEM in: " + junk},
      {"CA path with a non-PEM file",
       {.ca_path = dir_ + "/badcas"},
       "Error loading CA Path: Couldn't parse PEM in: " + dir_ + "/badcas/z.txt"},
      {"missing CA path", {.ca_path = dir_ + "/nowhere"}, "Error loading file from CAPath: "},
  };
  for (const auto& c : cases) {
    // Only a substring is compared, because read errors carry the system's wording. The "missing
    // CA path" case checks just the prefix.
    absl::StatusOr<ClientTlsMaterial> m = LoadClientTlsMaterial(c.tls);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_THAT(std::string(m.status().message()), HasSubstr(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace kms::consul
