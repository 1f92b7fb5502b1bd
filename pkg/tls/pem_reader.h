// Walks the PEM blocks of a text with OpenSSL's PEM reader (PEM_read_bio): a block starts with
// a line "-----BEGIN <type>-----", may carry "Name: value" header lines, and ends with the
// matching "-----END <type>-----" line; text between blocks is skipped. A block the reader
// cannot decode (bad base64, a missing or mismatched END line, no data) is reported with
// OpenSSL's reason and the walk goes on after it, so each caller decides whether damage is
// fatal. One reader belongs to one thread; it keeps a view of the text, which must outlive it.
#ifndef KMS_PKG_TLS_PEM_READER_H_
#define KMS_PKG_TLS_PEM_READER_H_

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/tls/openssl_ptr.h"

namespace kms::tls {

// Frees OpenSSL-allocated bytes after wiping them.
struct ClearFree {
  std::size_t size = 0;
  void operator()(unsigned char* p) const { OPENSSL_clear_free(p, size); }
};

// One decoded block. The decoded bytes may be a private key: they are wiped when freed.
struct PemBlock {
  std::string type;
  // True when a header line says the contents are encrypted ("Proc-Type: 4,ENCRYPTED").
  bool encrypted = false;
  // OpenSSL's reason when the block has header lines its typed readers refuse (any but
  // "Proc-Type" and "DEK-Info": "not proc type"); empty otherwise.
  std::string header_fault;
  std::unique_ptr<unsigned char, ClearFree> der;
  std::size_t der_size = 0;
};

class PemReader {
 public:
  enum class Step {
    kBlock,    // `block` holds the next block
    kDamaged,  // a block could not be decoded; damage() says why; the walk may go on
    kEnd,      // no further block
  };

  explicit PemReader(std::string_view pem);

  // Reads the next block into `block`. Every call consumes input, so a walk ends.
  Step Next(PemBlock& block);
  // OpenSSL's reason for the last kDamaged step ("bad end line", "bad base64 decode", ...).
  const std::string& damage() const { return damage_; }

 private:
  BioPtr bio_;
  std::string damage_;
  bool too_large_ = false;
};

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_PEM_READER_H_
