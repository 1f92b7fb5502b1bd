/*
 * Turns OpenSSL error codes into text: one code's reason, or the oldest entry in this thread's
 * error queue.
 */
#include "pkg/crypto/openssl_error.h"

#include <openssl/err.h>

namespace kms::crypto {

std::string OpenSslReason(unsigned long err) {
  const char* reason = ERR_reason_error_string(err);
  return reason != nullptr ? reason : "unknown error";
}

std::string TakeOpenSslError(std::string_view if_none) {
  const unsigned long err = ERR_get_error();
  // Drops any newer entries as well, so the queue ends up empty.
  ERR_clear_error();
  if (err == 0) return std::string(if_none);
  char text[256];
  ERR_error_string_n(err, text, sizeof(text));
  return text;
}

}  // namespace kms::crypto
