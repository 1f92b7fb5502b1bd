// What an operator needs to know about a certificate beyond its subject (certificates.h): its
// serial number and SHA-256 fingerprint, as `openssl x509 -serial -fingerprint -sha256` prints
// them so the two can be compared by eye, and the period in which it is valid, as instants and as
// text, to hold against the clock. Stateless; any thread.
#ifndef KMS_PKG_TLS_CERTIFICATE_DETAILS_H_
#define KMS_PKG_TLS_CERTIFICATE_DETAILS_H_

#include <openssl/x509.h>

#include <ctime>
#include <optional>
#include <string>

namespace kms::tls {

// `cert`'s serial number in upper-case hexadecimal ("0A1B2C"); empty when it cannot be read.
std::string CertificateSerial(X509* cert);

// The SHA-256 digest of `cert`'s DER encoding as colon-separated upper-case hexadecimal pairs
// ("AB:CD:..."); empty when it cannot be computed.
std::string CertificateFingerprint(X509* cert);

// The period in which a certificate is valid, both ends included, in seconds since the epoch.
struct ValidityPeriod {
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// `cert`'s validity period; none when either end cannot be read.
std::optional<ValidityPeriod> CertificateValidity(X509* cert);

// Where `now` falls against a validity period.
enum class ValidityState { kValid, kNotYetValid, kExpired };
ValidityState ValidityAt(const ValidityPeriod& period, std::time_t now);

// `t` in RFC 3339, UTC, whole seconds ("2027-03-01T12:00:00Z"), as CertificateNotAfter writes it.
std::string UtcText(std::time_t t);

// All of the above for one certificate, with its subject (certificates.h).
struct CertificateSummary {
  std::string subject;      // RFC 2253, "CN=kms.example.com,O=Example"
  std::string serial;       // CertificateSerial
  std::string fingerprint;  // CertificateFingerprint
  std::string not_before;   // RFC 3339, UTC; empty when unreadable
  std::string not_after;
  std::optional<ValidityPeriod> validity;  // none when unreadable
};
CertificateSummary Summarize(X509* cert);

// Why `cert` cannot be used at `now`, naming it and its dates: "certificate \"CN=x\" is expired
// (notBefore A, notAfter B)" or "... is not yet valid (...)"; empty when it is valid then, or
// when its period could not be read (the TLS layer then judges it at the handshake).
std::string ValidityProblem(const CertificateSummary& cert, std::time_t now);

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_CERTIFICATE_DETAILS_H_
