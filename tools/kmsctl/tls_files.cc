#include "tools/kmsctl/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kms::kmsctl {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr MemoryBio(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Refuses to decrypt: kmsctl never prompts for a pass phrase.
int NoPassphrase(char*, int, int, void*) { return 0; }

// True when OpenSSL's last error only says that no further PEM block was found.
bool OnlyNoMorePem() {
  const unsigned long err = ERR_peek_last_error();
  return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
}

std::string OpenSslReason() {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : "unknown error";
}

absl::Status Problem(std::string_view what, std::string_view path, std::string_view problem) {
  ERR_clear_error();
  return absl::InvalidArgumentError("check " + std::string(what) + ": " + std::string(path) + ": " +
                                    std::string(problem));
}

// The certificates of `pem`, first one first; fails naming `what` when there is none or a
// CERTIFICATE block does not parse. Blocks of other types are skipped.
absl::Status ReadCertificates(std::string_view what, std::string_view path, std::string_view pem,
                              X509Ptr* first) {
  ERR_clear_error();
  BioPtr bio = MemoryBio(pem);
  if (bio == nullptr) return Problem(what, path, "cannot be read into memory");
  int count = 0;
  while (true) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (cert == nullptr) break;
    if (count++ == 0 && first != nullptr) *first = std::move(cert);
  }
  if (!OnlyNoMorePem()) return Problem(what, path, "bad certificate: " + OpenSslReason());
  if (count == 0) return Problem(what, path, "no PEM certificate found");
  ERR_clear_error();
  return absl::OkStatus();
}

// The private key of the first PEM block whose type ends in "PRIVATE KEY"; other blocks are
// skipped. An encrypted key is refused: kmsctl never asks for a pass phrase.
absl::StatusOr<PkeyPtr> ReadPrivateKey(std::string_view path, std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = MemoryBio(pem);
  if (bio == nullptr) return Problem("key file", path, "cannot be read into memory");
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const std::string type(name);
    const bool encrypted = std::string_view(header).find("ENCRYPTED") != std::string_view::npos;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block's bytes are the key itself: wiped before they are freed.
    const std::unique_ptr<unsigned char, std::function<void(unsigned char*)>> der(
        data,
        [length](unsigned char* p) { OPENSSL_clear_free(p, static_cast<std::size_t>(length)); });
    if (!std::string_view(type).ends_with("PRIVATE KEY")) continue;
    if (encrypted || type == "ENCRYPTED PRIVATE KEY") {
      return Problem("key file", path, "encrypted private keys are not supported");
    }
    const unsigned char* p = der.get();
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, length));
    if (key == nullptr) return Problem("key file", path, "bad private key: " + OpenSslReason());
    ERR_clear_error();
    return key;
  }
  if (!OnlyNoMorePem()) return Problem("key file", path, "bad PEM data: " + OpenSslReason());
  return Problem("key file", path, "no PEM private key found");
}

}  // namespace

absl::Status CheckCAFile(std::string_view path, std::string_view pem) {
  return ReadCertificates("ca file", path, pem, nullptr);
}

absl::Status CheckKeyPairFiles(std::string_view cert_path, std::string_view cert_pem,
                               std::string_view key_path, std::string_view key_pem) {
  X509Ptr leaf;
  if (absl::Status s = ReadCertificates("cert file", cert_path, cert_pem, &leaf); !s.ok()) {
    return s;
  }
  absl::StatusOr<PkeyPtr> key = ReadPrivateKey(key_path, key_pem);
  if (!key.ok()) return key.status();
  if (X509_check_private_key(leaf.get(), key->get()) != 1) {
    return Problem("key file", key_path,
                   "private key does not match the certificate in " + std::string(cert_path));
  }
  ERR_clear_error();
  return absl::OkStatus();
}

}  // namespace kms::kmsctl
