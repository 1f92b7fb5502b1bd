/*
 * Builds a client TLS context from a PEM certificate and key held in memory. Each PEM is wrapped
 * in a memory BIO and parsed, then installed in the context. The local references and BIOs are
 * released before the context is returned.
 */
#include "pkg/rpc/testing/test_certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kms::rpc::testing {

ClientTlsContext NewClientTlsContext(const PemPair& client) {
  ClientTlsContext ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  BIO* cert_bio = BIO_new_mem_buf(client.cert.data(), static_cast<int>(client.cert.size()));
  BIO* key_bio = BIO_new_mem_buf(client.key.data(), static_cast<int>(client.key.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // ALPN wire form: a length byte followed by the protocol name, so 2 then "h2".
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  // The context takes references of its own.
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn));
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

}  // namespace kms::rpc::testing
