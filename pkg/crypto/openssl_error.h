// OpenSSL's error texts: the one wording every caller shows when it passes on why OpenSSL
// refused something. Stateless; the error queue read is the calling thread's own.
#ifndef KMS_PKG_CRYPTO_OPENSSL_ERROR_H_
#define KMS_PKG_CRYPTO_OPENSSL_ERROR_H_

#include <string>
#include <string_view>

namespace kms::crypto {

// The reason string of `err` ("bad end line", "ASN1 lib", ...); "unknown error" when OpenSSL
// has none for it, as for 0 (an empty error queue).
std::string OpenSslReason(unsigned long err);

// OpenSSL's whole text for the oldest error in this thread's error queue ("error:0A000086:SSL
// routines::certificate verify failed"), or `if_none` when the queue is empty. Empties the queue
// either way, so that a stale entry is never blamed on a later, unrelated failure.
std::string TakeOpenSslError(std::string_view if_none = "unknown error");

}  // namespace kms::crypto

#endif  // KMS_PKG_CRYPTO_OPENSSL_ERROR_H_
