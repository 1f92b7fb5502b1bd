/*
 * Keeps trusted CA certificates as X509Ptr handles. Copying a pool takes one more OpenSSL
 * reference on each certificate instead of duplicating it. PEM input is reframed, then scanned by
 * ReadCertificates under its default strict rules. NewStore hands every certificate to a fresh
 * X509_STORE.
 */
#include "pkg/tls/cert_pool.h"

#include <openssl/err.h>

#include "pkg/tls/certificates.h"
#include "pkg/tls/pem_framing.h"

namespace kms::tls {

CertPool::CertPool(const CertPool& other) {
  for (const X509Ptr& c : other.certs_) AddCert(c.get());
}

CertPool& CertPool::operator=(const CertPool& other) {
  // Without this guard, clear would drop the certificates before they were copied back from the
  // same vector.
  if (this != &other) {
    certs_.clear();
    for (const X509Ptr& c : other.certs_) AddCert(c.get());
  }
  return *this;
}

void CertPool::AddCert(X509* cert) {
  // The reference taken here is the one certs_ owns; the caller keeps its own.
  X509_up_ref(cert);
  certs_.emplace_back(cert);
}

bool CertPool::AppendCertsFromPem(std::string_view pem) {
  const secret::SecretBytes blocks = ReframePem(pem);
  CertificateScan scan = ReadCertificates(std::string_view(blocks.data(), blocks.size()));
  // These certificates were parsed fresh and are already owned, so they are moved in without
  // taking another reference.
  for (X509Ptr& cert : scan.certificates) certs_.push_back(std::move(cert));
  return !scan.certificates.empty();
}

X509StorePtr CertPool::NewStore() const {
  X509StorePtr store(X509_STORE_new());
  if (store == nullptr) return nullptr;
  for (const X509Ptr& cert : certs_) X509_STORE_add_cert(store.get(), cert.get());
  ERR_clear_error();  // duplicates in the pool are harmless
  return store;
}

}  // namespace kms::tls
