// SHA-256 through OpenSSL's EVP interface, the one way the process hashes: the algorithm is
// fetched once for the process (an implicit fetch on every call takes the provider store's lock
// and costs more than hashing a short input) and each thread hashes with a digest context of its
// own, reused call after call and freed when the thread exits. Any thread.
#ifndef KMS_PKG_CRYPTO_SHA256_H_
#define KMS_PKG_CRYPTO_SHA256_H_

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kms::crypto {

// Length in bytes of a SHA-256 digest.
inline constexpr std::size_t kSha256Size = 32;

// A SHA-256 digest.
using Sha256Digest = std::array<unsigned char, kSha256Size>;

// The SHA-256 algorithm, fetched once and never freed; null when no provider offers it.
const EVP_MD* Sha256Algorithm();

// Hashes the concatenation of `parts` with `md` on this thread's digest context, writing the
// digest to `out` (room for EVP_MAX_MD_SIZE bytes) and its length to `len`. Fails with the step
// and OpenSSL's text ("fetch sha256 failed" for a null `md`, "init digest failed: ...").
absl::Status Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts,
                    unsigned char* out, unsigned int* len);

// SHA-256 of the concatenation of `parts`; fails as Digest does.
absl::StatusOr<Sha256Digest> Sha256(std::initializer_list<std::string_view> parts);

}  // namespace kms::crypto

#endif  // KMS_PKG_CRYPTO_SHA256_H_
