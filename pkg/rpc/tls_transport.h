// A TLS byte transport (see transport.h): a server-side OpenSSL session over a non-blocking
// socket. The handshake succeeds only when the client agreed on "h2" through ALPN; a refused or
// broken handshake ends this connection only (OpenSSL has sent the alert). Owns the session and
// the socket; loop thread only.
#ifndef KMS_PKG_RPC_TLS_TRANSPORT_H_
#define KMS_PKG_RPC_TLS_TRANSPORT_H_

#include <openssl/ssl.h>

#include "pkg/rpc/transport.h"

namespace kms::rpc::internal {

class TlsTransport final : public Transport {
 public:
  // Takes ownership of `ssl` (already in accept state on `fd`) and of the socket `fd`.
  TlsTransport(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  int fd() const override { return fd_; }
  IoStatus Handshake() override;
  IoResult Read(uint8_t* buf, size_t len) override;
  IoResult Write(const char* data, size_t len) override;
  bool HasPending() const override { return SSL_has_pending(ssl_) == 1; }
  int ReadsPerEvent() const override;
  HandshakeFailure handshake_failure() const override { return failure_; }

 private:
  int fd_;
  SSL* ssl_;
  HandshakeFailure failure_ = HandshakeFailure::kOther;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_TLS_TRANSPORT_H_
