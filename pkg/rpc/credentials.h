// TLS server credentials for the gRPC transport, on OpenSSL: the fixed policy a gRPC server over
// HTTP/2 needs (ALPN "h2" required, TLS 1.2 minimum with TLS 1.3 offered, TLS 1.2 cipher suites
// limited to ECDHE with AEAD, client certificates required and verified) applied to a server
// key pair and a pool of CA certificates that client certificates must chain to. Reading that
// material from PEM is pkg/tls's; its types are named here too, as this transport's callers
// know them.
//
// A ServerCredentials is shared by every event loop. Its context can be replaced as a whole
// (certificate rotation); connections take the context current when they are accepted and keep
// it for their life, so a replacement never touches an established connection.
#ifndef KMS_PKG_RPC_CREDENTIALS_H_
#define KMS_PKG_RPC_CREDENTIALS_H_

#include <openssl/ssl.h>

#include <atomic>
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
struct TlsConfig {
  // The server's certificate chain and key; the server sends exactly this chain.
  KeyPair certificate;
  // The authorities client certificates must chain to; used only to verify clients, never
  // sent as part of the server's chain. Must not be empty.
  CertPool client_cas;
};

// Built TLS server credentials: an OpenSSL context with the server's policy applied.
//
// Thread-safety: NewSession and ctx may run on any thread, concurrently with Replace. The
// context is read once per accepted connection, as one atomic shared-pointer load (a few atomic
// operations, no mutex, no allocation); nothing on the call path touches it.
class ServerCredentials {
 public:
  // Takes ownership of `ctx`.
  explicit ServerCredentials(SSL_CTX* ctx);

  // The context new sessions are made from now; the caller's reference keeps it alive across
  // a Replace.
  std::shared_ptr<SSL_CTX> ctx() const { return ctx_.load(std::memory_order_acquire); }

  // A new server-side session in accept state from the current context (the session holds its
  // own reference to that context, so a later Replace does not affect it); null when OpenSSL
  // cannot make one.
  SSL* NewSession() const;

  // From now on new sessions are made from `next`'s current context. Sessions made before keep
  // the context they were made from, which is freed when the last of them ends.
  void Replace(const ServerCredentials& next);

 private:
  std::atomic<std::shared_ptr<SSL_CTX>> ctx_;
};

// Builds server credentials from `config`. Fails when the pool is empty or OpenSSL refuses the
// key pair. The result converts to a shared_ptr<const ServerCredentials> for ServerOptions;
// the owner of the non-const pointer may Replace its context later.
absl::StatusOr<std::shared_ptr<ServerCredentials>> NewServerTlsCredentials(const TlsConfig& config);

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_CREDENTIALS_H_
