#include "pkg/tls/private_key.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "pkg/crypto/openssl_error.h"
#include "pkg/tls/pem_reader.h"

namespace kms::tls {

bool IsPrivateKeyType(std::string_view type) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" || (type.size() > kSuffix.size() && type.ends_with(kSuffix));
}

PrivateKeyScan ReadPrivateKey(std::string_view pem) {
  PrivateKeyScan scan;
  PemReader reader(pem);
  PemBlock block;
  for (PemReader::Step step; (step = reader.Next(block)) != PemReader::Step::kEnd;) {
    if (step == PemReader::Step::kDamaged) {
      if (scan.damaged++ == 0) scan.first_damage = reader.damage();
      continue;
    }
    if (!IsPrivateKeyType(block.type)) {
      scan.skipped_types.push_back(block.type);
      continue;
    }
    scan.found = true;
    if (block.encrypted || block.type == "ENCRYPTED PRIVATE KEY") {
      scan.encrypted = true;
      return scan;
    }
    if (block.der_size > static_cast<std::size_t>(LONG_MAX)) {
      scan.parse_fault = "too long";
      return scan;
    }
    ERR_clear_error();
    const unsigned char* p = block.der.get();
    scan.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der_size)));
    if (scan.key == nullptr) {
      scan.parse_fault = crypto::OpenSslReason(ERR_peek_last_error());
    }
    ERR_clear_error();
    return scan;
  }
  return scan;
}

EvpPkeyPtr ReadUsablePrivateKey(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (in == nullptr) return nullptr;
  // No pass phrase is given: an encrypted key is passed over instead of prompted for.
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(
      in.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  ERR_clear_error();
  return key;
}

bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key) {
  const bool match = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  return match;
}

}  // namespace kms::tls
