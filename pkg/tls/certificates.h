// Certificates read from PEM text, by one of two rules: strictly (every block of type
// "CERTIFICATE" whose contents is exactly one X.509 certificate in DER), or as OpenSSL's own
// certificate reader takes them, for files that are handed on to a library reading them that
// way. What is skipped is counted, so each caller decides whether a damaged file is usable: a
// CA bundle may skip what does not parse, a certificate chain may not. Stateless; any thread.
#ifndef KMS_PKG_TLS_CERTIFICATES_H_
#define KMS_PKG_TLS_CERTIFICATES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tls/openssl_ptr.h"

namespace kms::tls {

enum class CertificateRules {
  // Only "CERTIFICATE" blocks, each holding exactly one certificate; header lines are ignored.
  kStrict,
  // As OpenSSL's PEM_read_bio_X509: "CERTIFICATE" and "X509 CERTIFICATE" blocks; a block with
  // header lines other than "Proc-Type" and "DEK-Info" is unparsable; bytes after the
  // certificate are ignored.
  kOpenSsl,
};

// What a PEM text holds in certificates, in the order of the text.
struct CertificateScan {
  // Every CERTIFICATE block that parses.
  std::vector<X509Ptr> certificates;
  // The types of the other readable blocks ("PRIVATE KEY", "EC PARAMETERS", ...).
  std::vector<std::string> other_types;
  // Certificate blocks that do not parse (bad DER, bytes after it, refused header lines).
  std::size_t unparsable = 0;
  // Blocks the PEM reader could not decode (pem_reader.h), of any type.
  std::size_t damaged = 0;
  // OpenSSL's reason for the first unparsable or damaged block; empty when there is none.
  std::string first_fault;

  // True when nothing was skipped for a fault.
  bool clean() const { return unparsable == 0 && damaged == 0; }
};

// Reads every block of `pem` (see CertificateScan) by `rules`.
CertificateScan ReadCertificates(std::string_view pem,
                                 CertificateRules rules = CertificateRules::kStrict);

// `cert` as a PEM block ("-----BEGIN CERTIFICATE-----" ... with a final newline); empty when
// OpenSSL cannot encode it.
std::string CertificatePem(X509* cert);

// `cert`'s subject in the one-line RFC 2253 form ("CN=kms.example.com,O=Example"); empty when
// OpenSSL cannot print it.
std::string CertificateSubject(X509* cert);

// The end of `cert`'s validity (notAfter) in RFC 3339, UTC, whole seconds
// ("2027-03-01T12:00:00Z"); empty when the field cannot be read.
std::string CertificateNotAfter(X509* cert);

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_CERTIFICATES_H_
