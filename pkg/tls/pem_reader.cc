#include "pkg/tls/pem_reader.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "pkg/crypto/openssl_error.h"

namespace kms::tls {

PemReader::PemReader(std::string_view pem) {
  // A memory BIO is sized by an int; larger texts are refused, never truncated.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    too_large_ = true;
    return;
  }
  bio_.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

PemReader::Step PemReader::Next(PemBlock& block) {
  if (too_large_) {
    too_large_ = false;
    damage_ = "input too large";
    return Step::kDamaged;
  }
  if (bio_ == nullptr) return Step::kEnd;
  const std::size_t before = BIO_ctrl_pending(bio_.get());
  if (before == 0) return Step::kEnd;
  ERR_clear_error();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (PEM_read_bio(bio_.get(), &name, &header, &data, &size) == 1) {
    block.type = name;
    block.encrypted = std::strstr(header, "ENCRYPTED") != nullptr;
    block.header_fault.clear();
    EVP_CIPHER_INFO cipher;
    if (*header != '\0' && PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1) {
      block.header_fault = crypto::OpenSslReason(ERR_peek_last_error());
      ERR_clear_error();
    }
    block.der_size = static_cast<std::size_t>(size);
    block.der = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{block.der_size});
    OPENSSL_free(name);
    OPENSSL_free(header);
    return Step::kBlock;
  }
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    return Step::kEnd;
  }
  // The reader moves past what it could not decode; should it ever not, stop here rather
  // than report the same damage forever.
  if (BIO_ctrl_pending(bio_.get()) >= before) bio_.reset();
  damage_ = crypto::OpenSslReason(err);
  return Step::kDamaged;
}

}  // namespace kms::tls
