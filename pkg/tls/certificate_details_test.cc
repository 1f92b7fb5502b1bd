/*
 * Checks the serial and fingerprint against what the openssl command-line tool prints for a CA and
 * a certificate issued from it. Also checks the validity of freshly issued certificates against
 * the clock, including both ends of the period. It also checks that UtcText agrees with
 * CertificateNotAfter.
 */
#include "pkg/tls/certificate_details.h"

#include <stdio.h>

#include <ctime>
#include <string>

#include "gtest/gtest.h"
#include "pkg/tls/certificates.h"
#include "pkg/tls/testing/test_pki.h"
#include "tests/support/temp_dir.h"

namespace kms::tls {
namespace {

using testing::IssueCert;
using testing::MakeCa;
using testing::PemPair;

X509Ptr Parse(const std::string& pem) {
  CertificateScan scan = ReadCertificates(pem);
  // Each PEM must hold exactly one certificate. Otherwise this returns null, so the caller's
  // ASSERT_NE stops the case.
  EXPECT_EQ(scan.certificates.size(), 1u);
  return scan.certificates.empty() ? nullptr : std::move(scan.certificates.front());
}

// What `openssl x509 -noout <options>` prints for `pem`.
std::string OpenSsl(const std::string& pem, const std::string& options) {
  kms::testing::TempDir dir;
  const std::string file = dir.Write("cert.pem", pem);
  // The openssl binary must be found by the shell that popen runs. If popen fails, the empty
  // result makes the expectations fail.
  FILE* p = ::popen(("openssl x509 -noout " + options + " -in " + file).c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  // This reads to end of output, keeping the tool's final newline, which the expectations add to
  // the computed text.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The serial and fingerprint read as the openssl tool prints them, so an operator can hold the
// log line against `openssl x509 -serial -fingerprint -sha256`.
TEST(CertificateDetailsTest, SerialAndFingerprintAsTheOpenSslToolPrintsThem) {
  const PemPair ca = MakeCa("details ca");
  for (const PemPair& pair : {ca, IssueCert(ca, "details server", true)}) {
    X509Ptr cert = Parse(pair.cert);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ("serial=" + CertificateSerial(cert.get()) + "\n", OpenSsl(pair.cert, "-serial"));
    EXPECT_EQ("sha256 Fingerprint=" + CertificateFingerprint(cert.get()) + "\n",
              OpenSsl(pair.cert, "-fingerprint -sha256"));
  }
}

TEST(CertificateDetailsTest, ValidityAgainstTheClock) {
  const std::time_t now = std::time(nullptr);
  const PemPair ca = MakeCa("validity ca");
  struct Case {
    std::string name;
    testing::Validity validity;
    ValidityState want;
  };
  // Each validity pair is in seconds relative to now. For "expired", -7200..-3600 puts now an hour
  // past notAfter.
  const Case cases[] = {
      {"valid", {-3600, 3600}, ValidityState::kValid},
      {"expired", {-7200, -3600}, ValidityState::kExpired},
      {"not yet valid", {3600, 7200}, ValidityState::kNotYetValid},
  };
  for (const Case& c : cases) {
    X509Ptr cert = Parse(IssueCert(ca, "s", true, c.validity).cert);
    ASSERT_NE(cert, nullptr) << c.name;
    const std::optional<ValidityPeriod> period = CertificateValidity(cert.get());
    ASSERT_TRUE(period.has_value()) << c.name;
    // The certificate was made a moment ago, from the clock read a moment later.
    EXPECT_NEAR(static_cast<double>(period->not_before),
                static_cast<double>(now + c.validity.not_before), 5)
        << c.name;
    // The 5-second tolerance covers the gap between reading now and issuing the certificate.
    EXPECT_NEAR(static_cast<double>(period->not_after),
                static_cast<double>(now + c.validity.not_after), 5)
        << c.name;
    EXPECT_EQ(ValidityAt(*period, now), c.want) << c.name;
    // UtcText and CertificateNotAfter reach the text by different routes, through time_t and
    // directly from the ASN1_TIME, and must agree.
    EXPECT_EQ(UtcText(period->not_after), CertificateNotAfter(cert.get())) << c.name;
  }
  // Both ends belong to the period.
  const ValidityPeriod p{100, 200};
  // The values 99, 100, 200 and 201 straddle each end of the period 100..200, showing both ends
  // are inclusive.
  EXPECT_EQ(ValidityAt(p, 99), ValidityState::kNotYetValid);
  EXPECT_EQ(ValidityAt(p, 100), ValidityState::kValid);
  EXPECT_EQ(ValidityAt(p, 200), ValidityState::kValid);
  EXPECT_EQ(ValidityAt(p, 201), ValidityState::kExpired);
  EXPECT_EQ(UtcText(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kms::tls
