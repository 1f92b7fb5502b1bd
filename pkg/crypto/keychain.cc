#include "pkg/crypto/keychain.h"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "pkg/crypto/sha256.h"
#include "pkg/errors/errors.h"

namespace kms::crypto {
namespace {

constexpr std::size_t kDigestSize = 2 * kHalfSize;
static_assert(kDigestSize == kSha256Size, "a pair is one SHA-256 digest");

// Both characters of every byte value, so each byte costs one lookup and one two-byte store.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kAlphabet[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = kAlphabet[b >> 4];
    pairs[2 * b + 1] = kAlphabet[b & 0x0f];
  }
  return pairs;
}();

#if defined(__SSE2__)
// The hexadecimal digits of 16 nibble values (0..15), one per byte lane.
__m128i NibblesToDigits(__m128i nibbles) {
  const __m128i above_nine = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  const __m128i digits = _mm_add_epi8(nibbles, _mm_set1_epi8('0'));
  return _mm_add_epi8(digits, _mm_and_si128(above_nine, _mm_set1_epi8('a' - '0' - 10)));
}

// Writes the 32 characters of 16 bytes: a key half costs a few vector operations instead of
// sixteen table lookups.
void Hex16(const std::uint8_t* in, char* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i low_mask = _mm_set1_epi8(0x0f);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
  const __m128i low = _mm_and_si128(bytes, low_mask);
  // Interleave so that each byte's high digit comes first.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), NibblesToDigits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   NibblesToDigits(_mm_unpackhi_epi8(high, low)));
}
#endif

std::string HexString(const Bytes& bytes) {
  // Locals, not the container: stores through char* could alias its fields and force a
  // reload of them on every byte.
  const std::uint8_t* in = bytes.data();
  const std::size_t size = bytes.size();
  std::string out(2 * size, '\0');
  char* p = out.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) Hex16(in + i, p + 2 * i);
#endif
  for (; i < size; ++i) std::memcpy(p + 2 * i, &kHexPairs[2 * in[i]], 2);
  return out;
}

}  // namespace

std::string Keychain::KeyHexString() const { return HexString(key); }

std::string Keychain::InitVectorHexString() const { return HexString(init_vector); }

absl::StatusOr<Keychain> NewKeychainFromSecret(std::string_view secret) {
  return internal::NewKeychainWithDigest(Sha256Algorithm(), secret);
}

namespace internal {

absl::StatusOr<Keychain> NewKeychainWithDigest(const EVP_MD* md, std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (absl::Status status = Digest(md, {secret}, digest, &len); !status.ok()) {
    explicit_bzero(digest, sizeof(digest));
    return errors::Wrap(status, "hash secret");
  }
  if (len != kDigestSize) {
    explicit_bzero(digest, sizeof(digest));
    return absl::InternalError(absl::StrFormat("hash len not 32: actual=%d", len));
  }
  Keychain keychain{Bytes(kHalfSize), Bytes(kHalfSize)};
  std::memcpy(keychain.key.data(), digest, kHalfSize);
  std::memcpy(keychain.init_vector.data(), digest + kHalfSize, kHalfSize);
  // The digest is the pair itself; leave no copy of it on the stack. (explicit_bzero is the
  // C library's wipe that the compiler may not drop; much faster than OPENSSL_cleanse's byte
  // loop on these short buffers.)
  explicit_bzero(digest, len);
  return keychain;
}

}  // namespace internal
}  // namespace kms::crypto
