#include "pkg/rpc/tls_transport.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cstring>

namespace kms::rpc::internal {
namespace {

// TLS records decrypted per readiness event before other connections get their turn.
constexpr int kTlsReadsPerEvent = 16;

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
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0) return IoStatus::kClosed;
    return IoStatus::kOk;
  }
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return IoStatus::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return IoStatus::kWantWrite;
    default:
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
