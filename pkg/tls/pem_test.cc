// What the TLS material readers take from PEM text: the framing rules of OpenSSL's PEM reader
// (where a block starts and ends, what counts as damage), the certificate and private key scans
// built on it, the key-pair check and the CA store.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/rpc/testing/test_certs.h"
#include "pkg/tls/cert_pool.h"
#include "pkg/tls/certificates.h"
#include "pkg/tls/private_key.h"

namespace kms::tls {
namespace {

using rpc::testing::IssueCert;
using rpc::testing::MakeCa;
using rpc::testing::PemPair;
using ::testing::ElementsAreArray;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// The parts of a one-block PEM text: its BEGIN line (with newline), base64 body and END line.
struct Parts {
  std::string begin, body, end;
};
Parts Split(const std::string& pem) {
  const size_t body = pem.find('\n') + 1;
  const size_t end = pem.rfind("-----END");
  return {pem.substr(0, body), pem.substr(body, end - body), pem.substr(end)};
}

// `der` as a PEM block of `type`, base64 lines of `width` characters.
std::string Block(const std::string& type, const std::string& der, size_t width = 64) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                             reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<int>(der.size())));
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + "\n";
  return out + "-----END " + type + "-----\n";
}

std::string Der(const std::string& pem) {
  X509Ptr cert = ReadCertificates(pem).certificates.empty()
                     ? nullptr
                     : std::move(ReadCertificates(pem).certificates.front());
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

class TlsPemTest : public ::testing::Test {
 protected:
  PemPair ca_ = MakeCa("pem test ca");
  PemPair leaf_ = IssueCert(ca_, "leaf", true);
  PemPair other_ = IssueCert(ca_, "other", false);
};

// A scan in one line: "certs=1 other=[PRIVATE KEY] unparsable=0 damaged=1 fault=bad end line".
std::string Summary(const CertificateScan& scan) {
  std::string other;
  for (const std::string& type : scan.other_types) other += (other.empty() ? "" : ",") + type;
  return "certs=" + std::to_string(scan.certificates.size()) + " other=[" + other +
         "] unparsable=" + std::to_string(scan.unparsable) +
         " damaged=" + std::to_string(scan.damaged) + " fault=" + scan.first_fault;
}

// Each case: what ReadCertificates makes of a text built around one valid certificate C, the
// same under both rules.
TEST_F(TlsPemTest, CertificateScanFollowsOpenSslFraming) {
  const std::string c = leaf_.cert;
  const Parts p = Split(c);
  const std::string kBadBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string kBadDer = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string kUnterminated = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  const std::string kOne = "certs=1 other=[] unparsable=0 damaged=0 fault=";
  const std::string kNone = "certs=0 other=[] unparsable=0 damaged=0 fault=";
  struct Case {
    std::string name, pem, want;
  };
  const std::vector<Case> cases = {
      {"one certificate", c, kOne},
      {"two certificates and a key", c + leaf_.key + ca_.cert,
       "certs=2 other=[PRIVATE KEY] unparsable=0 damaged=0 fault="},
      {"text around blocks", "comment\n" + c + "trailing text\n", kOne},
      {"CRLF line ends", Replace(c, "\n", "\r\n"), kOne},
      {"no newline after END", c.substr(0, c.size() - 1), kOne},
      {"blanks after BEGIN", Replace(c, "-----\n", "-----  \n"), kOne},
      {"body on one line", p.begin + Replace(p.body, "\n", "") + "\n" + p.end, kOne},
      {"body lines of 300", Block("CERTIFICATE", Der(c), 300), kOne},
      {"blanks inside body lines",
       p.begin + " " + p.body.substr(0, 5) + "\t" + p.body.substr(5) + p.end, kOne},
      {"NUL byte before", std::string("a\0b\n", 4) + c, kOne},
      {"empty", "", kNone},
      {"only a key", leaf_.key, "certs=0 other=[PRIVATE KEY] unparsable=0 damaged=0 fault="},
      // A BEGIN line must start its line and end with the dashes.
      {"text before BEGIN", "x" + c, kNone},
      {"indented BEGIN", "  " + c, kNone},
      {"text after BEGIN", Replace(c, "CERTIFICATE-----\n", "CERTIFICATE----- x\n"), kNone},
      // Labels are matched as written.
      {"lowercase label", Block("certificate", Der(c)),
       "certs=0 other=[certificate] unparsable=0 damaged=0 fault="},
      // Damage is counted and skipped; the walk goes on after the damaged block.
      {"bad base64 first", kBadBase64 + c,
       "certs=1 other=[] unparsable=0 damaged=1 fault=bad base64 decode"},
      {"truncated base64", p.begin + p.body.substr(0, p.body.size() - 2) + "\n" + p.end,
       "certs=0 other=[] unparsable=0 damaged=1 fault=bad base64 decode"},
      {"mismatched END first", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n" + c,
       "certs=1 other=[] unparsable=0 damaged=1 fault=bad end line"},
      {"empty block first", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + c,
       "certs=1 other=[] unparsable=0 damaged=1 fault=unknown error"},
      {"END line missing", p.begin + p.body,
       "certs=0 other=[] unparsable=0 damaged=1 fault=bad end line"},
      // An unterminated block runs on to the next END line and takes the block before it.
      {"unterminated block first", kUnterminated + c,
       "certs=0 other=[] unparsable=1 damaged=0 fault=ASN1 lib"},
      {"unterminated block last", c + kUnterminated,
       "certs=1 other=[] unparsable=0 damaged=1 fault=bad end line"},
      // A certificate block must hold a certificate.
      {"undecodable DER first", kBadDer + c,
       "certs=1 other=[] unparsable=1 damaged=0 fault=ASN1 lib"},
  };
  for (const Case& tc : cases) {
    for (CertificateRules rules : {CertificateRules::kStrict, CertificateRules::kOpenSsl}) {
      const CertificateScan scan = ReadCertificates(tc.pem, rules);
      EXPECT_EQ(Summary(scan), tc.want)
          << tc.name << (rules == CertificateRules::kStrict ? " (strict)" : " (openssl)");
      EXPECT_EQ(scan.clean(), scan.unparsable == 0 && scan.damaged == 0) << tc.name;
    }
  }
  // The certificates come out in the order of the text, each the one written.
  const CertificateScan two = ReadCertificates(ca_.cert + c);
  ASSERT_EQ(two.certificates.size(), 2u);
  EXPECT_EQ(CertificatePem(two.certificates[0].get()), ca_.cert);
  EXPECT_EQ(CertificatePem(two.certificates[1].get()), c);
}

// Where the rules part: the strict rules read the certificate blocks a Go-style reader takes,
// the OpenSSL rules those OpenSSL's own certificate reader takes.
TEST_F(TlsPemTest, RulesDifferOnLabelsHeadersAndTrailingBytes) {
  const Parts p = Split(leaf_.cert);
  const std::string der = Der(leaf_.cert);
  const std::string kOne = "certs=1 other=[] unparsable=0 damaged=0 fault=";
  struct Case {
    std::string name, pem, strict, openssl;
  };
  const std::vector<Case> cases = {
      {"legacy label", Block("X509 CERTIFICATE", der),
       "certs=0 other=[X509 CERTIFICATE] unparsable=0 damaged=0 fault=", kOne},
      {"bytes after the certificate", Block("CERTIFICATE", der + std::string(2, '\0')),
       "certs=0 other=[] unparsable=1 damaged=0 fault=ASN1 lib", kOne},
      {"comment header", p.begin + "Comment: test\n\n" + p.body + p.end, kOne,
       "certs=0 other=[] unparsable=1 damaged=0 fault=not proc type"},
      // The body line before a blank line reads as a header line.
      {"blank line inside body", p.begin + p.body.substr(0, 65) + "\n" + p.body.substr(65) + p.end,
       "certs=0 other=[] unparsable=1 damaged=0 fault=ASN1 lib",
       "certs=0 other=[] unparsable=1 damaged=0 fault=not proc type"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Summary(ReadCertificates(tc.pem, CertificateRules::kStrict)), tc.strict) << tc.name;
    EXPECT_EQ(Summary(ReadCertificates(tc.pem, CertificateRules::kOpenSsl)), tc.openssl) << tc.name;
  }
}

// A walk over text full of BEGIN lines that never end still ends, after one pass.
TEST_F(TlsPemTest, DamagedTextEndsTheWalk) {
  std::string pem;
  for (int i = 0; i < 2000; ++i) pem += "-----BEGIN CERTIFICATE-----\nAAAA\n";
  const CertificateScan scan = ReadCertificates(pem + leaf_.cert);
  EXPECT_TRUE(scan.certificates.empty());
  EXPECT_FALSE(scan.clean());
}

std::string EncryptedPkcs8(const std::string& key_pem) {
  BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  BioPtr out(BIO_new(BIO_s_mem()));
  static char kPass[] = "test only";
  PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), kPass, sizeof(kPass) - 1,
                                nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Traditional(const std::string& key_pem, const EVP_CIPHER* cipher) {
  BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  BioPtr out(BIO_new(BIO_s_mem()));
  static unsigned char kPass[] = "test only";
  PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), cipher,
                                       cipher != nullptr ? kPass : nullptr,
                                       cipher != nullptr ? sizeof(kPass) - 1 : 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST_F(TlsPemTest, PrivateKeyScanTakesTheFirstKeyBlock) {
  const std::string k = leaf_.key;
  const std::string kParams =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  struct Case {
    std::string name, pem;
    bool found, usable, encrypted;
    std::vector<std::string> skipped;
    size_t damaged;
  };
  const std::vector<Case> cases = {
      {"PKCS #8", k, true, true, false, {}, 0},
      {"traditional EC", Traditional(k, nullptr), true, true, false, {}, 0},
      {"after parameters and a certificate",
       kParams + leaf_.cert + k,
       true,
       true,
       false,
       {"EC PARAMETERS", "CERTIFICATE"},
       0},
      {"CRLF line ends", Replace(k, "\n", "\r\n"), true, true, false, {}, 0},
      {"only the first key counts", k + other_.key, true, true, false, {}, 0},
      {"damage before the key",
       "-----BEGIN FOO-----\n!!!!\n-----END FOO-----\n" + k,
       true,
       true,
       false,
       {},
       1},
      {"first key block undecodable",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + k,
       true,
       false,
       false,
       {},
       0},
      {"encrypted PKCS #8", EncryptedPkcs8(k), true, false, true, {}, 0},
      {"encrypted traditional", Traditional(k, EVP_aes_128_cbc()), true, false, true, {}, 0},
      {"a certificate", leaf_.cert, false, false, false, {"CERTIFICATE"}, 0},
      {"lowercase label",
       Replace(k, "PRIVATE KEY", "private key"),
       false,
       false,
       false,
       {"private key"},
       0},
      {"END line missing", Replace(k, "-----END PRIVATE KEY-----", ""), false, false, false, {}, 1},
      {"empty", "", false, false, false, {}, 0},
  };
  for (const Case& tc : cases) {
    const PrivateKeyScan scan = ReadPrivateKey(tc.pem);
    EXPECT_EQ(scan.found, tc.found) << tc.name;
    EXPECT_EQ(scan.key != nullptr, tc.usable) << tc.name;
    EXPECT_EQ(scan.encrypted, tc.encrypted) << tc.name;
    EXPECT_THAT(scan.skipped_types, ElementsAreArray(tc.skipped)) << tc.name;
    EXPECT_EQ(scan.damaged, tc.damaged) << tc.name;
    EXPECT_EQ(scan.first_damage.empty(), tc.damaged == 0) << tc.name;
    // A key block that is neither usable nor encrypted says why.
    EXPECT_EQ(!scan.parse_fault.empty(), tc.found && !tc.usable && !tc.encrypted) << tc.name;
  }
}

// The key a library reading the file with PEM_read_bio_PrivateKey finds.
TEST_F(TlsPemTest, UsablePrivateKeyAsOpenSslFindsIt) {
  const std::string k = leaf_.key;
  const Parts p = Split(k);
  struct Case {
    std::string name, pem;
    bool want;
  };
  const std::vector<Case> cases = {
      {"PKCS #8", k, true},
      {"traditional EC", Traditional(k, nullptr), true},
      {"after a certificate", leaf_.cert + k, true},
      {"undecodable key block passed over",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + k, true},
      {"encrypted", EncryptedPkcs8(k), false},
      {"PKCS #8 under a traditional label", Replace(k, "PRIVATE KEY", "RSA PRIVATE KEY"), false},
      {"comment header", p.begin + "Comment: test\n\n" + p.body + p.end, false},
      {"a certificate", leaf_.cert, false},
      {"empty", "", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ReadUsablePrivateKey(tc.pem) != nullptr, tc.want) << tc.name;
  }
}

TEST_F(TlsPemTest, KeyMatchesOnlyItsCertificate) {
  const X509Ptr cert = std::move(ReadCertificates(leaf_.cert).certificates.front());
  EXPECT_TRUE(KeyMatchesCertificate(cert.get(), ReadPrivateKey(leaf_.key).key.get()));
  EXPECT_FALSE(KeyMatchesCertificate(cert.get(), ReadPrivateKey(other_.key).key.get()));
  EXPECT_FALSE(KeyMatchesCertificate(cert.get(), ReadPrivateKey(ca_.key).key.get()));
}

// The store made from a pool verifies what its authorities issued, and nothing else.
TEST_F(TlsPemTest, PoolStoreVerifiesIssuedCertificates) {
  const PemPair stranger_ca = MakeCa("stranger ca");
  const PemPair stranger = IssueCert(stranger_ca, "stranger", false);
  CertPool pool;
  ASSERT_TRUE(pool.AppendCertsFromPem(MakeCa("unrelated").cert + ca_.cert));
  const CertPool copy = pool;
  EXPECT_EQ(copy.certs().size(), 2u);
  struct Case {
    std::string name, cert;
    bool want;
  };
  const Case cases[] = {
      {"issued by a pool CA", other_.cert, true},
      {"issued elsewhere", stranger.cert, false},
  };
  for (const Case& tc : cases) {
    const X509StorePtr store = copy.NewStore();
    ASSERT_NE(store, nullptr);
    const X509Ptr cert = std::move(ReadCertificates(tc.cert).certificates.front());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(ctx, store.get(), cert.get(), nullptr), 1);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, tc.want) << tc.name;
    X509_STORE_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace kms::tls
