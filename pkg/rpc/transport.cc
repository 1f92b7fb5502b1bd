/*
 * Wraps an accepted socket in a plain transport, or in a TLS session when credentials are given.
 */
#include "pkg/rpc/transport.h"

#include <openssl/err.h>
#include <unistd.h>

#include "pkg/rpc/plain_transport.h"
#include "pkg/rpc/tls_transport.h"

namespace kms::rpc::internal {

std::unique_ptr<Transport> NewTransport(int fd, const ServerCredentials* tls) {
  if (tls == nullptr) return std::make_unique<PlainTransport>(fd);
  SSL* ssl = tls->NewSession();
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    // SSL_free accepts null, so one path covers both failures.
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TlsTransport>(fd, ssl);
}

}  // namespace kms::rpc::internal
