#include "internal/app/keys/store.h"

#include <cstring>
#include <memory>

#include "pkg/secret/locked_pages.h"

namespace kms::app::keys {
namespace {

// Joined inputs up to this size are built in the thread's locked working page; a master
// secret, the 20-byte pepper and an identifier fit, so a request allocates nothing for its
// input and the joined secrets never sit on a page that could be swapped out or dumped.
constexpr std::size_t kScratchSize = 4096;

// The calling thread's working page, mapped at its first request and unmapped (wiped) when
// the thread ends. Shared by every Store the thread uses; it holds nothing between calls.
thread_local secret::LockedPages thread_scratch;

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
    : records_secret_(records_secret), records_pepper_(records_pepper) {}

Store NewStore(std::string_view records_secret, std::string_view records_pepper) {
  return Store(records_secret, records_pepper);
}

absl::Status Store::MemoryProtection() const {
  if (absl::Status s = records_secret_.Protection(); !s.ok()) return s;
  return records_pepper_.Protection();
}

absl::StatusOr<crypto::Keychain> Store::RecordsKey(std::string_view organization_id) const {
  const std::string_view secret = records_secret_.view();
  const std::string_view pepper = records_pepper_.view();
  const std::size_t size = secret.size() + pepper.size() + organization_id.size();
  if (size <= kScratchSize) {
    if (thread_scratch.data() == nullptr) [[unlikely]] {
      thread_scratch = secret::LockedPages(kScratchSize);
    }
    return HashJoined(thread_scratch.data(), size, secret, pepper, organization_id);
  }
  // Long identifiers are rare (the transport bounds the message size); they pay one
  // allocation, wiped like the working page.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size);
  return HashJoined(buf.get(), size, secret, pepper, organization_id);
}

}  // namespace kms::app::keys
