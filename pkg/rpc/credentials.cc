#include "pkg/rpc/credentials.h"

#include <openssl/err.h>
#include <openssl/tls1.h>

#include <cstring>
#include <string>

#include "pkg/crypto/openssl_error.h"

namespace kms::rpc {
namespace {

// TLS 1.2 suites HTTP/2 allows: ephemeral ECDH key exchange with an AEAD cipher. TLS 1.3
// suites all qualify and keep OpenSSL's defaults.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr unsigned char kH2[] = {'h', '2'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The client's list is a sequence of length-prefixed names.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof(kH2) && std::memcmp(in + i + 1, kH2, sizeof(kH2)) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A client that offers no ALPN at all would otherwise get a TLS session with no protocol
// agreed; refuse it in the handshake instead.
int RequireAlpn(SSL* ssl, int* alert, void*) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                &len) != 1) {
    *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

ServerCredentials::ServerCredentials(SSL_CTX* ctx)
    : ctx_(std::shared_ptr<SSL_CTX>(ctx, &SSL_CTX_free)) {}

SSL* ServerCredentials::NewSession() const {
  // The local reference keeps the context alive while SSL_new takes one of its own.
  const std::shared_ptr<SSL_CTX> ctx = this->ctx();
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

void ServerCredentials::Replace(const ServerCredentials& next) {
  ctx_.store(next.ctx_.load(std::memory_order_acquire), std::memory_order_release);
}

absl::StatusOr<std::shared_ptr<ServerCredentials>> NewServerTlsCredentials(
    const TlsConfig& config) {
  if (config.certificate.chain.empty() || config.certificate.key == nullptr) {
    return absl::InvalidArgumentError("tls: no server certificate");
  }
  if (config.client_cas.empty()) {
    return absl::InvalidArgumentError("tls: no client certificate authorities");
  }
  ERR_clear_error();
  tls::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) return absl::InternalError("tls: " + crypto::TakeOpenSslError());
  SSL_CTX* c = ctx.get();

  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) {
    return absl::InternalError("tls: set cipher suites: " + crypto::TakeOpenSslError());
  }
  // HTTP/2 forbids renegotiation. Sessions are not resumed, so every connection presents and
  // verifies its client certificate in full; issuing tickets would also re-parse the client
  // certificate once per ticket, costing every full handshake more than resumption saves.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(c, 1);

  const KeyPair& pair = config.certificate;
  if (SSL_CTX_use_certificate(c, pair.chain.front().get()) != 1) {
    return absl::InvalidArgumentError("tls: use certificate: " + crypto::TakeOpenSslError());
  }
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, pair.chain[i].get()) != 1) {
      return absl::InvalidArgumentError("tls: use certificate chain: " +
                                        crypto::TakeOpenSslError());
    }
  }
  if (SSL_CTX_use_PrivateKey(c, pair.key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return absl::InvalidArgumentError("tls: use private key: " + crypto::TakeOpenSslError());
  }

  // The client authorities go into a store used only to verify clients. Were they in the
  // context's own store, OpenSSL would also build the server's chain from them and send the
  // client CA after the leaf; with no automatic chain building the server sends exactly the
  // certificates of its certificate file.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  tls::X509StorePtr verify_store = config.client_cas.NewStore();
  if (verify_store == nullptr || SSL_CTX_set0_verify_cert_store(c, verify_store.get()) != 1) {
    return absl::InternalError("tls: client verification store: " + crypto::TakeOpenSslError());
  }
  verify_store.release();  // the context owns it now
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const tls::X509Ptr& ca : config.client_cas.certs()) {
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()));
    if (name != nullptr) sk_X509_NAME_push(names, name);
  }
  SSL_CTX_set_client_CA_list(c, names);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  SSL_CTX_set_alpn_select_cb(c, &SelectAlpn, nullptr);
  SSL_CTX_set_client_hello_cb(c, &RequireAlpn, nullptr);
  return std::make_shared<ServerCredentials>(ctx.release());
}

}  // namespace kms::rpc
