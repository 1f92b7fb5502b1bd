#include "pkg/tls/openssl_error.h"

#include <openssl/err.h>

namespace kms::tls {

std::string OpenSslReason(unsigned long err) {
  const char* reason = ERR_reason_error_string(err);
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace kms::tls
