// OpenSSL's reason text for an error code, the one wording every reader in this package shows
// when it passes on why OpenSSL refused something. Stateless; any thread.
#ifndef KMS_PKG_TLS_OPENSSL_ERROR_H_
#define KMS_PKG_TLS_OPENSSL_ERROR_H_

#include <string>

namespace kms::tls {

// The reason string of `err` ("bad end line", "ASN1 lib", ...); "unknown error" when OpenSSL
// has none for it, as for 0 (an empty error queue).
std::string OpenSslReason(unsigned long err);

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_OPENSSL_ERROR_H_
