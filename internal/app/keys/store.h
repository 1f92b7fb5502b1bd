// The key store: the deployment's secret material and the derivation of one organization's
// records key pair from it.
//
// The application builds one Store at start-up and owns it for the life of the process; the
// key server holds a reference. A Store is immutable after construction, so any number of
// threads may call RecordsKey at once without a lock. It keeps its own copies of the master
// secret and the pepper in locked pages left out of core dumps (secret::LockedString), wipes
// them when destroyed, and offers no way to read, print or copy them (no accessors, no
// streaming, no copy constructor). Each thread joins a request's input in locked working pages
// of its own, mapped at its first request and wiped after every use.
#ifndef KMS_INTERNAL_APP_KEYS_STORE_H_
#define KMS_INTERNAL_APP_KEYS_STORE_H_

#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/crypto/keychain.h"
#include "pkg/secret/locked_string.h"

namespace kms::app::keys {

class Store;

// Builds a store holding copies of `records_secret` and `records_pepper`, used byte for byte.
// Checks nothing and cannot fail; the caller has validated both settings.
Store NewStore(std::string_view records_secret, std::string_view records_pepper);

// Derives records key pairs for organizations. Movable, not copyable.
class Store {
 public:
  Store(Store&& other) noexcept = default;
  Store& operator=(Store&& other) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // The pair of `organization_id`: SHA-256 of the master secret, the pepper and the
  // identifier's bytes joined with nothing between them, split into key and initialisation
  // vector. Any identifier is accepted, the empty one included; nothing is trimmed, folded or
  // normalised. The joined input is wiped before returning. Errors are those of
  // crypto::NewKeychainFromSecret, unchanged.
  absl::StatusOr<crypto::Keychain> RecordsKey(std::string_view organization_id) const;

  // OK when the pages holding the secret and the pepper are locked in memory and left out of
  // core dumps; otherwise what the kernel refused ("mlock: cannot allocate memory"), for a
  // warning: the store works either way.
  absl::Status MemoryProtection() const;

 private:
  friend Store NewStore(std::string_view records_secret, std::string_view records_pepper);
  Store(std::string_view records_secret, std::string_view records_pepper);

  // Each in locked pages, wiped when freed; moving the Store hands the pages over, so no stray
  // copy stays behind in the moved-from object.
  secret::LockedString records_secret_;
  secret::LockedString records_pepper_;
};

}  // namespace kms::app::keys

#endif  // KMS_INTERNAL_APP_KEYS_STORE_H_
