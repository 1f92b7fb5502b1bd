#include "pkg/rpc/tls_transport.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cstring>

namespace kms::rpc::internal {
namespace {

// TLS records decrypted per readiness event before other connections get their turn.
constexpr int kTlsReadsPerEvent = 16;

// Sorts a failed handshake by the first error OpenSSL queued for it and, for a certificate that
// did not verify, by the verification result.
HandshakeFailure ClassifyFailure(const SSL* ssl) {
  const unsigned long err = ERR_peek_error();
  if (ERR_GET_LIB(err) != ERR_LIB_SSL) return HandshakeFailure::kOther;
  switch (ERR_GET_REASON(err)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return HandshakeFailure::kNoCertificate;
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      switch (SSL_get_verify_result(ssl)) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          return HandshakeFailure::kUnknownCa;
        default:
          return HandshakeFailure::kOther;
      }
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return HandshakeFailure::kProtocolVersion;
    default:
      return HandshakeFailure::kOther;
  }
}

}  // namespace

TlsTransport::~TlsTransport() {
  // No close_notify: the connection is being dropped, not finished.
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

int TlsTransport::ReadsPerEvent() const { return kTlsReadsPerEvent; }

IoStatus TlsTransport::Handshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0) {
      failure_ = HandshakeFailure::kOther;
      return IoStatus::kClosed;
    }
    return IoStatus::kOk;
  }
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::kWantWrite;
    default:
      failure_ = ClassifyFailure(ssl_);
      ERR_clear_error();
      return IoStatus::kClosed;
  }
}

IoResult TlsTransport::Read(uint8_t* buf, size_t len) {
  ERR_clear_error();
  int n = SSL_read(ssl_, buf, static_cast<int>(len));
  if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n)};
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_WANT_READ:
      return {IoStatus::kWantRead};
    case SSL_ERROR_WANT_WRITE:
      return {IoStatus::kWantWrite};
    default:
      ERR_clear_error();
      return {IoStatus::kClosed};
  }
}

IoResult TlsTransport::Write(const char* data, size_t len) {
  ERR_clear_error();
  int n = SSL_write(ssl_, data, static_cast<int>(len));
  if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n)};
  int err = SSL_get_error(ssl_, n);
  // Either way the write waits for the socket to be writable again.
  if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return {IoStatus::kWantWrite};
  ERR_clear_error();
  return {IoStatus::kClosed};
}

}  // namespace kms::rpc::internal
