// The lenient framing the key pair and CA pool readers take their files by: the shapes it has
// always accepted beyond OpenSSL's own reader, the shapes that stay refused with their texts,
// and what it hands OpenSSL's reader.
#include "pkg/tls/pem_framing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/rpc/testing/test_certs.h"
#include "pkg/tls/cert_pool.h"
#include "pkg/tls/key_pair.h"
#include "pkg/tls/openssl_ptr.h"

namespace kms::tls {
namespace {

using rpc::testing::IssueCert;
using rpc::testing::MakeCa;
using rpc::testing::PemPair;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// `pem` (one block) with a blank line after its first base64 line.
std::string BlankLineInBody(const std::string& pem) {
  const size_t second_line = pem.find('\n', pem.find('\n') + 1) + 1;
  return pem.substr(0, second_line) + "\n" + pem.substr(second_line);
}

// `pem` (one block) with its BEGIN line changed to `line`.
std::string WithBeginLine(const std::string& pem, const std::string& line) {
  return line + pem.substr(pem.find('\n'));
}

// `key_pem` as a traditional key encrypted under a Proc-Type header.
std::string EncryptedTraditional(const std::string& key_pem) {
  BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  BioPtr out(BIO_new(BIO_s_mem()));
  static unsigned char kPass[] = "test only";
  PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_aes_128_cbc(), kPass,
                                       sizeof(kPass) - 1, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Text(const secret::SecretBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class PemFramingTest : public ::testing::Test {
 protected:
  PemPair ca_ = MakeCa("framing test ca");
  PemPair leaf_ = IssueCert(ca_, "leaf", true);
  PemPair other_ = IssueCert(ca_, "other", false);
};

// Each case: a certificate file and a key file as the key pair reads them; "" when they make a
// pair, else the error.
TEST_F(PemFramingTest, KeyPairFraming) {
  const std::string c = leaf_.cert;
  const std::string k = leaf_.key;
  const std::string kNoCert = "tls: failed to find any PEM data in certificate input";
  const std::string kNoKey = "tls: failed to find any PEM data in key input";
  const std::string kMalformed = "x509: malformed certificate";
  struct Case {
    std::string name, cert, key, want;
  };
  const std::vector<Case> cases = {
      {"as written", c, k, ""},
      {"mismatched END before a good one",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n" + c, k, ""},
      {"header lines before a blank line",
       WithBeginLine(c, "-----BEGIN CERTIFICATE-----\nComment: x\n"), k, ""},
      // Refused by OpenSSL's reader, accepted as the files always were.
      {"text before BEGIN on its line", "subject=leaf " + c, "key: " + k, ""},
      {"indented BEGIN", "  " + c, "\t" + k, ""},
      {"blank line inside the base64", BlankLineInBody(c), BlankLineInBody(k), ""},
      {"blank CRLF line inside the base64", Replace(BlankLineInBody(c), "\n", "\r\n"),
       Replace(BlankLineInBody(k), "\n", "\r\n"), ""},
      {"unterminated block before a good one", "-----BEGIN CERTIFICATE-----\nAAAA\n" + c,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n" + k, ""},
      {"unterminated block of another type before", "-----BEGIN X509 CRL-----\nAAAA\n" + c,
       "-----BEGIN EC PARAMETERS-----\n" + k, ""},
      {"all three at once",
       "-----BEGIN CERTIFICATE-----\n!!!!\nnote " + BlankLineInBody(c) + other_.cert, k, ""},
      // Refused as they always were.
      {"text after BEGIN on its line", WithBeginLine(c, "-----BEGIN CERTIFICATE----- x"), k,
       kNoCert},
      {"END line missing", c.substr(0, c.find("-----END")), k, kNoCert},
      {"truncated base64", Replace(c, "\n-----END", "A\n-----END"), k, kNoCert},
      {"header lines without a blank line",
       WithBeginLine(c, "-----BEGIN CERTIFICATE-----\nComment: x"), k, kNoCert},
      {"lowercase label", Replace(c, "CERTIFICATE", "certificate"), k,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [certificate]"},
      {"undecodable certificate",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + c, k, kMalformed},
      {"key END line missing", c, k.substr(0, k.find("-----END")), kNoKey},
      {"key text after BEGIN on its line", c, WithBeginLine(k, "-----BEGIN PRIVATE KEY----- x"),
       kNoKey},
      {"undecodable key", c, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + k,
       "tls: failed to parse private key"},
      {"encrypted key", c, EncryptedTraditional(k), "tls: failed to parse private key"},
      {"key of another certificate", c, other_.key, "tls: private key does not match public key"},
  };
  for (const Case& tc : cases) {
    const absl::StatusOr<KeyPair> pair = X509KeyPair(tc.cert, tc.key);
    EXPECT_EQ(pair.ok() ? "" : std::string(pair.status().message()), tc.want) << tc.name;
  }
}

// Each case: how many certificates a CA file adds to a pool.
TEST_F(PemFramingTest, CertPoolFraming) {
  const std::string a = ca_.cert;
  const std::string b = MakeCa("second ca").cert;
  struct Case {
    std::string name, pem;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"as written", a + b, 2},
      {"text before BEGIN on its line", "# first\nfirst: " + a + "second: " + b, 2},
      {"blank line inside the base64", BlankLineInBody(a) + BlankLineInBody(b), 2},
      {"unterminated block before good ones", "-----BEGIN CERTIFICATE-----\nAAAA\n" + a + b, 2},
      {"undecodable certificate skipped",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + a, 1},
      {"text after BEGIN on its line", WithBeginLine(a, "-----BEGIN CERTIFICATE----- x") + b, 1},
      {"END line missing", b + a.substr(0, a.find("-----END")), 1},
      {"only a key", ca_.key, 0},
  };
  for (const Case& tc : cases) {
    CertPool pool;
    EXPECT_EQ(pool.AppendCertsFromPem(tc.pem), tc.want > 0) << tc.name;
    EXPECT_EQ(pool.certs().size(), tc.want) << tc.name;
  }
}

// OpenSSL's reader gets each block whole, in its own form: a file already in that form comes
// through unchanged, and the lenient shapes come out as that form.
TEST_F(PemFramingTest, BlocksComeOutInOpenSslForm) {
  const std::string c = leaf_.cert;
  const std::string k = leaf_.key;
  EXPECT_EQ(Text(ReframePem(c + k)), c + k);
  EXPECT_EQ(Text(ReframePem("x" + BlankLineInBody(c) + "trailing text\n")), c);
  EXPECT_EQ(Text(ReframePem("-----BEGIN PRIVATE KEY-----\nAAAA\n" + Replace(k, "\n", "\r\n"))), k);
  // A body of one long line is cut into lines of 64.
  const size_t body = c.find('\n') + 1;
  const size_t end = c.find("-----END");
  EXPECT_EQ(Text(ReframePem(c.substr(0, body) + Replace(c.substr(body, end - body), "\n", "") +
                            "\n" + c.substr(end))),
            c);
  // Header lines are dropped; padding anywhere reads as zero bits; dashes in fours before the
  // END line are dropped, and the padding before them is then read as data.
  EXPECT_EQ(
      Text(ReframePem("-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nnote\n\nAQID\n-----END X-----")),
      "-----BEGIN X-----\nAQID\n-----END X-----\n");
  EXPECT_EQ(Text(ReframePem("-----BEGIN X-----\nA=ID AQ==\n-----END X-----\n")),
            "-----BEGIN X-----\nAAIDAQ==\n-----END X-----\n");
  EXPECT_EQ(Text(ReframePem("-----BEGIN X-----\nAQ==\n----\n-----END X-----\n")),
            "-----BEGIN X-----\nAQAA\n-----END X-----\n");
  EXPECT_EQ(Text(ReframePem("-----BEGIN X-----\nAQ==\n---\n-----END X-----\n")), "");
  EXPECT_EQ(Text(ReframePem("no blocks at all\n")), "");
}

// Text full of markers that never make a block is read in one pass and yields nothing; a
// search per marker to the end of the text would not finish here.
TEST_F(PemFramingTest, DamagedTextIsReadInOnePass) {
  std::string pem;
  for (int i = 0; i < 100000; ++i) pem += "-----BEGIN CERTIFICATE-----\n:\n\n";
  pem += std::string(1 << 20, 'A') + "-\n-----END CERTIFICATE-----\n";
  for (int i = 0; i < 100000; ++i) pem += "-----BEGIN T" + std::to_string(i) + "-----";
  for (int i = 0; i < 100000; ++i) pem += "-----END X-----END ";
  EXPECT_TRUE(ReframePem(pem).empty());
  EXPECT_EQ(Text(ReframePem(pem + leaf_.cert)), leaf_.cert);
}

}  // namespace
}  // namespace kms::tls
