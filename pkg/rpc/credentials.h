// TLS server credentials for the gRPC transport, on OpenSSL: a server key pair read from PEM,
// a pool of CA certificates that client certificates must chain to, and the fixed policy a
// gRPC server over HTTP/2 needs (ALPN "h2" required, TLS 1.2 minimum with TLS 1.3 offered,
// TLS 1.2 cipher suites limited to ECDHE with AEAD, client certificates required and verified).
//
// Errors name the failing step and stay stable for callers to show: a file that cannot be read
// ("open x.pem: no such file or directory"), PEM input without the block expected
// ("tls: failed to find any PEM data in certificate input"), a key that is not the leaf's
// ("tls: private key does not match public key").
//
// KeyPair and CertPool are plain values (built on one thread, then moved or copied). A
// ServerCredentials is immutable once built and shared by every event loop.
#ifndef KMS_PKG_RPC_CREDENTIALS_H_
#define KMS_PKG_RPC_CREDENTIALS_H_

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kms::rpc {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// A certificate chain (leaf first) and the private key of its leaf.
struct KeyPair {
  std::vector<X509Ptr> chain;
  std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key;
};

// Reads a key pair from a PEM certificate file (every CERTIFICATE block, leaf first) and a PEM
// key file (the first block whose type ends in "PRIVATE KEY"); other blocks are skipped. Fails
// when a file cannot be read, holds no usable block, or the key is not the leaf's.
absl::StatusOr<KeyPair> LoadX509KeyPair(std::string_view cert_file, std::string_view key_file);

// Like LoadX509KeyPair, from PEM text already in memory.
absl::StatusOr<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// A set of trusted CA certificates.
class CertPool {
 public:
  CertPool() = default;
  // Copies share the certificates (OpenSSL reference counts).
  CertPool(const CertPool& other);
  CertPool& operator=(const CertPool& other);
  CertPool(CertPool&&) = default;
  CertPool& operator=(CertPool&&) = default;

  // Adds `cert` (the pool takes its own reference).
  void AddCert(X509* cert);
  // Adds every CERTIFICATE block of `pem` that parses as X.509; other blocks and certificates
  // that do not parse are skipped. Returns true when at least one certificate was added.
  bool AppendCertsFromPEM(std::string_view pem);
  // The certificates in the pool, in the order they were added.
  const std::vector<X509Ptr>& certs() const { return certs_; }
  bool empty() const { return certs_.empty(); }

 private:
  std::vector<X509Ptr> certs_;
};

// What a TLS gRPC server is built from.
struct TLSConfig {
  // The server's certificate chain and key; the server sends exactly this chain.
  KeyPair certificate;
  // The authorities client certificates must chain to; used only to verify clients, never
  // sent as part of the server's chain. Must not be empty.
  CertPool client_cas;
};

// Built TLS server credentials: an OpenSSL context with the server's policy applied.
class ServerCredentials {
 public:
  explicit ServerCredentials(SSL_CTX* ctx) : ctx_(ctx) {}
  // The context every connection's TLS session is made from. Read-only after construction.
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
};

// Builds server credentials from `config`. Fails when the pool is empty or OpenSSL refuses the
// key pair.
absl::StatusOr<std::shared_ptr<const ServerCredentials>> NewServerTLSCredentials(
    const TLSConfig& config);

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_CREDENTIALS_H_
