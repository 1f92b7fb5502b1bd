#include "internal/app/keys/store.h"

#include <cstring>
#include <memory>

namespace kms::app::keys {
namespace {

// Joined inputs up to this size are built on the stack; a typical master secret, the 20-byte
// pepper and an identifier fit, so a request allocates nothing for its input.
constexpr std::size_t kStackJoinSize = 256;

char* Append(char* out, std::string_view part) {
  // An empty part may have a null data pointer, which memcpy must not see.
  if (part.empty()) return out;
  std::memcpy(out, part.data(), part.size());
  return out + part.size();
}

// Joins the three parts into `buf` (at least `size` bytes), hashes them and wipes `buf`
// whatever the outcome: the joined bytes hold both secrets.
absl::StatusOr<crypto::Keychain> HashJoined(char* buf, std::size_t size, std::string_view secret,
                                            std::string_view pepper, std::string_view id) {
  Append(Append(Append(buf, secret), pepper), id);
  absl::StatusOr<crypto::Keychain> keychain =
      crypto::NewKeychainFromSecret(std::string_view(buf, size));
  explicit_bzero(buf, size);
  return keychain;
}

}  // namespace

Store::Store(std::string_view records_secret, std::string_view records_pepper)
    : records_secret_(records_secret.begin(), records_secret.end()),
      records_pepper_(records_pepper.begin(), records_pepper.end()) {}

Store NewStore(std::string_view records_secret, std::string_view records_pepper) {
  return Store(records_secret, records_pepper);
}

absl::StatusOr<crypto::Keychain> Store::RecordsKey(std::string_view organization_id) const {
  const std::string_view secret(records_secret_.data(), records_secret_.size());
  const std::string_view pepper(records_pepper_.data(), records_pepper_.size());
  const std::size_t size = secret.size() + pepper.size() + organization_id.size();
  if (size <= kStackJoinSize) {
    char buf[kStackJoinSize];
    return HashJoined(buf, size, secret, pepper, organization_id);
  }
  // Long identifiers are rare (the transport bounds the message size); they pay one
  // allocation, wiped like the stack buffer.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size);
  return HashJoined(buf.get(), size, secret, pepper, organization_id);
}

}  // namespace kms::app::keys
