// A certificate chain and the private key of its leaf, read from PEM files or text, with blocks
// found by the lenient framing of pem_framing.h. Certificate input: every CERTIFICATE block, leaf
// first, each of which must parse; other blocks and blocks that do not decode are skipped. Key
// input: the first private key block (private_key.h).
//
// Errors are stable texts for callers to show: a file that cannot be read ("open x.pem: no such
// file or directory"), input without the block expected ("tls: failed to find any PEM data in
// certificate input"), a key that is not the leaf's ("tls: private key does not match public
// key"). Callers that word faults their own way use certificates.h and private_key.h directly.
// A KeyPair is a plain value built on one thread, then moved; stateless functions, any thread.
#ifndef KMS_PKG_TLS_KEY_PAIR_H_
#define KMS_PKG_TLS_KEY_PAIR_H_

#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/tls/openssl_ptr.h"

namespace kms::tls {

// A certificate chain (leaf first) and the private key of its leaf.
struct KeyPair {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// Reads a key pair from a PEM certificate file and a PEM key file, each at most
// files::kDefaultMaxFileSize bytes; the key file's bytes are held only in memory wiped when freed.
// Fails when a file cannot be read, holds no usable block, or the key is not the leaf's.
absl::StatusOr<KeyPair> LoadX509KeyPair(std::string_view cert_file, std::string_view key_file);

// Like LoadX509KeyPair, from PEM text already in memory.
absl::StatusOr<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_KEY_PAIR_H_
