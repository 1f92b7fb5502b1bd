// The records key pair and its derivation from a secret.
//
// A Keychain is a plain value: it owns both halves of the digest it was made from and is never
// changed after it is made. NewKeychainFromSecret knows nothing about organizations or
// deployments; it hashes whatever bytes it is given. Safe to call from any number of threads
// at once: the SHA-256 algorithm is fetched once for the process (read-only afterwards) and
// each thread hashes with a digest context of its own, freed when the thread exits.
#ifndef KMS_PKG_CRYPTO_KEYCHAIN_H_
#define KMS_PKG_CRYPTO_KEYCHAIN_H_

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/inlined_vector.h"
#include "absl/status/statusor.h"

namespace kms::crypto {

// An owned byte string. A key half (16 bytes) lives inline, so a Keychain allocates nothing.
using Bytes = absl::InlinedVector<std::uint8_t, 16>;

// Length in bytes of each half of a derived pair.
inline constexpr std::size_t kHalfSize = 16;

// A key and an initialisation vector; each is 16 bytes when made by NewKeychainFromSecret.
struct Keychain {
  Bytes key;
  Bytes init_vector;

  // The lowercase hexadecimal form of `key`, two characters per byte, no separators.
  std::string KeyHexString() const;
  // The lowercase hexadecimal form of `init_vector`, two characters per byte, no separators.
  std::string InitVectorHexString() const;
};

// Derives a pair from the bytes of `secret`: SHA-256 of them, the first 16 digest bytes as
// `key`, the last 16 as `init_vector`. Fails only if the digest computation itself fails
// ("hash secret: ...") or yields other than 32 bytes ("hash len not 32: actual=N").
absl::StatusOr<Keychain> NewKeychainFromSecret(std::string_view secret);

namespace internal {

// NewKeychainFromSecret with the digest algorithm given, so tests can reach the guards that a
// conforming SHA-256 never trips. `md` may be null (treated as an unavailable algorithm).
absl::StatusOr<Keychain> NewKeychainWithDigest(const EVP_MD* md, std::string_view secret);

}  // namespace internal

}  // namespace kms::crypto

#endif  // KMS_PKG_CRYPTO_KEYCHAIN_H_
