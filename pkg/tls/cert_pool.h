// A set of trusted CA certificates read from PEM, and the OpenSSL verification store made from
// it. A CertPool is a plain value, built on one thread and then moved or copied; copies share
// the certificates through OpenSSL's reference counts.
#ifndef KMS_PKG_TLS_CERT_POOL_H_
#define KMS_PKG_TLS_CERT_POOL_H_

#include <string_view>
#include <vector>

#include "pkg/tls/openssl_ptr.h"

namespace kms::tls {

class CertPool {
 public:
  CertPool() = default;
  CertPool(const CertPool& other);
  CertPool& operator=(const CertPool& other);
  CertPool(CertPool&&) = default;
  CertPool& operator=(CertPool&&) = default;

  // Adds `cert` (the pool takes its own reference).
  void AddCert(X509* cert);
  // Adds every CERTIFICATE block of `pem` (found by the lenient framing of pem_framing.h) that
  // parses as X.509; other blocks, certificates that do not parse and blocks that do not decode
  // are skipped. Returns true when at least one certificate was added.
  bool AppendCertsFromPem(std::string_view pem);
  // The certificates in the pool, in the order they were added.
  const std::vector<X509Ptr>& certs() const { return certs_; }
  bool empty() const { return certs_.empty(); }

  // A new verification store that trusts every certificate of the pool; null when OpenSSL
  // cannot allocate one.
  X509StorePtr NewStore() const;

 private:
  std::vector<X509Ptr> certs_;
};

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_CERT_POOL_H_
