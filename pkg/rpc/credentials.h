// TLS server credentials for the gRPC transport, on OpenSSL: the fixed policy a gRPC server over
// HTTP/2 needs (ALPN "h2" required, TLS 1.2 minimum with TLS 1.3 offered, TLS 1.2 cipher suites
// limited to ECDHE with AEAD, client certificates required and verified) applied to a server
// key pair and a pool of CA certificates that client certificates must chain to. Reading that
// material from PEM is pkg/tls's; its types are named here too, as this transport's callers
// know them.
//
// A ServerCredentials is immutable once built and shared by every event loop.
#ifndef KMS_PKG_RPC_CREDENTIALS_H_
#define KMS_PKG_RPC_CREDENTIALS_H_

#include <openssl/ssl.h>

#include <memory>

#include "absl/status/statusor.h"
#include "pkg/tls/cert_pool.h"
#include "pkg/tls/key_pair.h"
#include "pkg/tls/openssl_ptr.h"

namespace kms::rpc {

// The server's key pair and the client CA pool (pkg/tls), with their readers.
using tls::CertPool;
using tls::KeyPair;
using tls::LoadX509KeyPair;
using tls::X509KeyPair;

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
  tls::SslCtxPtr ctx_;
};

// Builds server credentials from `config`. Fails when the pool is empty or OpenSSL refuses the
// key pair.
absl::StatusOr<std::shared_ptr<const ServerCredentials>> NewServerTLSCredentials(
    const TLSConfig& config);

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_CREDENTIALS_H_
