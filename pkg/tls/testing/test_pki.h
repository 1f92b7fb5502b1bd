// The test PKI: certificates for TLS tests, made on the fly with OpenSSL (EC P-256 keys) and
// returned as PEM text. Certificate authorities and the server and client certificates they
// issue, and self-signed certificates that serve as their own authority. Each certificate gets a
// serial number of its own; safe from any thread.
#ifndef KMS_PKG_TLS_TESTING_TEST_PKI_H_
#define KMS_PKG_TLS_TESTING_TEST_PKI_H_

#include <string>
#include <string_view>

namespace kms::tls::testing {

// A certificate and its private key, PEM encoded.
struct PemPair {
  std::string cert;
  std::string key;
};

// When a certificate is valid, in seconds from the moment it is made; by default from an hour
// ago for 30 days.
struct Validity {
  long not_before = -3600;
  long not_after = 3600L * 24 * 30;
};

// A self-signed CA certificate named `name`.
PemPair MakeCa(std::string_view name, Validity validity = {});

// A certificate for `name` signed by `ca`: for a server (DNS:localhost, IP:127.0.0.1, server
// authentication) or a client (client authentication).
PemPair IssueCert(const PemPair& ca, std::string_view name, bool server, Validity validity = {});

// A self-signed certificate for `name` that is also its own CA, for DNS:`name` and
// IP:127.0.0.1, so that one certificate serves as both the trust anchor and the peer.
PemPair SelfSigned(std::string_view name);

}  // namespace kms::tls::testing

#endif  // KMS_PKG_TLS_TESTING_TEST_PKI_H_
