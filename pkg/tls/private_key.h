// Private keys read from PEM text: the first block whose type is "PRIVATE KEY" or ends in
// " PRIVATE KEY" (PKCS #8, or a traditional RSA, EC or DSA key). Encrypted keys are refused,
// never decrypted: nothing here asks for a pass phrase. Decoded key bytes are wiped when freed.
// Stateless; any thread.
#ifndef KMS_PKG_TLS_PRIVATE_KEY_H_
#define KMS_PKG_TLS_PRIVATE_KEY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tls/openssl_ptr.h"

namespace kms::tls {

// What a PEM text holds up to and including its first private key block.
struct PrivateKeyScan {
  // The key; null when no key block was found or it could not be used.
  EvpPkeyPtr key;
  // A private key block was found.
  bool found = false;
  // The block found is encrypted ("ENCRYPTED PRIVATE KEY", or a Proc-Type header).
  bool encrypted = false;
  // OpenSSL's reason when the block found does not parse as a key.
  std::string parse_fault;
  // The types of the readable blocks before the key block (all of them when none was found).
  std::vector<std::string> skipped_types;
  // Blocks before the key block that the PEM reader could not decode, and the first one's
  // reason.
  std::size_t damaged = 0;
  std::string first_damage;
};

// Reads `pem` up to its first private key block (see PrivateKeyScan).
PrivateKeyScan ReadPrivateKey(std::string_view pem);

// The private key OpenSSL's PEM_read_bio_PrivateKey finds in `pem`, for a file that a library
// will read that way: the block's label must fit its contents, header lines must be valid, and
// an encrypted key is never decrypted. Null when there is none.
EvpPkeyPtr ReadUsablePrivateKey(std::string_view pem);

// True when `type` names a private key block.
bool IsPrivateKeyType(std::string_view type);

// True when `key` is the private key of `cert`'s public key.
bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key);

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_PRIVATE_KEY_H_
