/*
 * Derives a certificate's serial, SHA-256 fingerprint and validity period from OpenSSL. It also
 * renders instants as UTC text through the local-time formatter. Summarize gathers these into one
 * value, and ValidityProblem holds that summary against a given clock reading. Each OpenSSL
 * failure clears the error queue and yields an empty string or no value, so later OpenSSL calls do
 * not see stale errors.
 */
#include "pkg/tls/certificate_details.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "fmt/format.h"
#include "pkg/timefmt/local_time.h"
#include "pkg/tls/certificates.h"

namespace kms::tls {
namespace {

// `t` as seconds since the epoch; none when it cannot be read.
std::optional<std::time_t> UnixTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // ASN1_TIME_to_tm yields UTC fields, so timegm, which reads them as UTC, gives the right epoch
  // seconds regardless of TZ.
  return ::timegm(&tm);
}

}  // namespace

std::string CertificateSerial(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  // ASN1_INTEGER_to_BN allocates the BIGNUM, and BN_free releases it when this scope ends.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (bn == nullptr) {
    ERR_clear_error();
    return {};
  }
  // BN_bn2hex's buffer must be released with OPENSSL_free, which is called from a lambda because
  // it is a macro and has no address.
  std::unique_ptr<char, void (*)(char*)> hex(BN_bn2hex(bn.get()), [](char* p) { OPENSSL_free(p); });
  if (hex == nullptr) {
    ERR_clear_error();
    return {};
  }
  return hex.get();
}

std::string CertificateFingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &size) != 1) {
    ERR_clear_error();
    return {};
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte takes two digits, plus a colon before every byte but the first: a 32-byte SHA-256
  // digest gives 95 characters.
  out.reserve(size * 3);
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    // High nibble first: a byte 0xAB is written "AB".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::optional<ValidityPeriod> CertificateValidity(X509* cert) {
  const std::optional<std::time_t> not_before = UnixTime(X509_get0_notBefore(cert));
  const std::optional<std::time_t> not_after = UnixTime(X509_get0_notAfter(cert));
  // If either end is unreadable, the whole period is dropped, so callers never see half a period.
  if (!not_before || !not_after) return std::nullopt;
  return ValidityPeriod{*not_before, *not_after};
}

ValidityState ValidityAt(const ValidityPeriod& period, std::time_t now) {
  // Both comparisons are strict, so now equal to either end still counts as valid.
  if (now < period.not_before) return ValidityState::kNotYetValid;
  if (now > period.not_after) return ValidityState::kExpired;
  return ValidityState::kValid;
}

std::string UtcText(std::time_t t) {
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  // The offset is zeroed so the RFC 3339 layout writes "Z".
  tm.tm_gmtoff = 0;
  std::string text;
  timefmt::AppendLocalTime(tm, 0, timefmt::kRfc3339, text);
  return text;
}

CertificateSummary Summarize(X509* cert) {
  CertificateSummary s;
  s.subject = CertificateSubject(cert);
  s.serial = CertificateSerial(cert);
  s.fingerprint = CertificateFingerprint(cert);
  s.validity = CertificateValidity(cert);
  // Without a readable period, not_before and not_after stay empty.
  if (s.validity) {
    s.not_before = UtcText(s.validity->not_before);
    s.not_after = UtcText(s.validity->not_after);
  }
  return s;
}

std::string ValidityProblem(const CertificateSummary& cert, std::time_t now) {
  if (!cert.validity) return {};
  const ValidityState state = ValidityAt(*cert.validity, now);
  if (state == ValidityState::kValid) return {};
  return fmt::format("certificate \"{}\" is {} (notBefore {}, notAfter {})", cert.subject,
                     state == ValidityState::kExpired ? "expired" : "not yet valid",
                     cert.not_before, cert.not_after);
}

}  // namespace kms::tls
