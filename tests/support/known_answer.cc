/*
 * Hashes secret, pepper and organization id, joined in that order with no separator, with SHA-256,
 * and splits the 64 lowercase hex digits into key and IV halves.
 */
#include "tests/support/known_answer.h"

#include <openssl/evp.h>

namespace kms::testing {

HexKeyPair KnownAnswer(const std::string& secret, const std::string& pepper,
                       const std::string& org) {
  const std::string input = secret + pepper + org;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return {hex.substr(0, 32), hex.substr(32)};
}

}  // namespace kms::testing
