#include "pkg/rpc/credentials.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/tls1.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"

namespace kms::rpc {
namespace {

// TLS 1.2 suites HTTP/2 allows: ephemeral ECDH key exchange with an AEAD cipher. TLS 1.3
// suites all qualify and keep OpenSSL's defaults.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr unsigned char kH2[] = {'h', '2'};

struct PemBlock {
  std::string type;
  std::string der;
};

// Decodes the base64 body of a PEM block, ignoring line breaks; false when it is not base64.
bool DecodeBase64(std::string_view body, std::string* out) {
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  if (clean.empty() || clean.size() % 4 != 0) return false;
  out->resize(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding bytes as data; drop them.
  size_t pad = 0;
  if (clean.back() == '=') pad++;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') pad++;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

// Every well-formed PEM block in `pem`, in order. Text around blocks and blocks that do not
// decode are skipped.
std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t type_start = pos + kBegin.size();
    size_t type_end = pem.find(kDashes, type_start);
    size_t line_end = pem.find('\n', type_start);
    if (type_end == std::string_view::npos ||
        (line_end != std::string_view::npos && line_end < type_end)) {
      pos = type_start;
      continue;
    }
    std::string type(pem.substr(type_start, type_end - type_start));
    std::string end_marker = fmt::format("-----END {}-----", type);
    size_t body_start = type_end + kDashes.size();
    size_t end = pem.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      pos = type_start;
      continue;
    }
    std::string_view body = pem.substr(body_start, end - body_start);
    // Encapsulated headers ("Proc-Type: ...") end at the first empty line.
    if (body.find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
      body = blank == std::string_view::npos ? std::string_view() : body.substr(blank);
    }
    PemBlock block{std::move(type), {}};
    if (DecodeBase64(body, &block.der)) {
      blocks.push_back(std::move(block));
      pos = end + end_marker.size();
    } else {
      pos = type_start;
    }
  }
  return blocks;
}

X509Ptr ParseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate make it malformed.
  if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return X509Ptr(x);
}

std::string JoinTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += " ";
    out += types[i];
  }
  return out + "]";
}

bool EndsWithPrivateKey(std::string_view type) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > kSuffix.size() && type.substr(type.size() - kSuffix.size()) == kSuffix);
}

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

std::string OpenSslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

absl::StatusOr<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  std::vector<const PemBlock*> cert_blocks;
  std::vector<PemBlock> certs = PemBlocks(cert_pem);
  for (const PemBlock& b : certs) {
    if (b.type == "CERTIFICATE") {
      cert_blocks.push_back(&b);
    } else {
      skipped.push_back(b.type);
    }
  }
  if (cert_blocks.empty()) {
    if (skipped.empty()) {
      return absl::InvalidArgumentError("tls: failed to find any PEM data in certificate input");
    }
    if (skipped.size() == 1 && EndsWithPrivateKey(skipped[0])) {
      return absl::InvalidArgumentError(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return absl::InvalidArgumentError(fmt::format(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        JoinTypes(skipped)));
  }
  for (const PemBlock* b : cert_blocks) {
    X509Ptr x = ParseCertificate(b->der);
    if (x == nullptr) return absl::InvalidArgumentError("x509: malformed certificate");
    pair.chain.push_back(std::move(x));
  }

  skipped.clear();
  const PemBlock* key_block = nullptr;
  std::vector<PemBlock> keys = PemBlocks(key_pem);
  for (const PemBlock& b : keys) {
    if (EndsWithPrivateKey(b.type)) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (key_block == nullptr) {
    if (skipped.empty()) {
      return absl::InvalidArgumentError("tls: failed to find any PEM data in key input");
    }
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return absl::InvalidArgumentError(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return absl::InvalidArgumentError(fmt::format(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        JoinTypes(skipped)));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size())));
  ERR_clear_error();
  if (pair.key == nullptr) return absl::InvalidArgumentError("tls: failed to parse private key");
  bool match = X509_check_private_key(pair.chain.front().get(), pair.key.get()) == 1;
  ERR_clear_error();
  if (!match) return absl::InvalidArgumentError("tls: private key does not match public key");
  return pair;
}

absl::StatusOr<KeyPair> LoadX509KeyPair(std::string_view cert_file, std::string_view key_file) {
  absl::StatusOr<std::string> cert = files::ReadFile(cert_file);
  if (!cert.ok()) return cert.status();
  absl::StatusOr<std::string> key = files::ReadFile(key_file);
  if (!key.ok()) return key.status();
  return X509KeyPair(*cert, *key);
}

CertPool::CertPool(const CertPool& other) {
  for (const X509Ptr& c : other.certs_) AddCert(c.get());
}

CertPool& CertPool::operator=(const CertPool& other) {
  if (this != &other) {
    certs_.clear();
    for (const X509Ptr& c : other.certs_) AddCert(c.get());
  }
  return *this;
}

void CertPool::AddCert(X509* cert) {
  X509_up_ref(cert);
  certs_.emplace_back(cert);
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  for (const PemBlock& b : PemBlocks(pem)) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr x = ParseCertificate(b.der);
    if (x == nullptr) continue;
    certs_.push_back(std::move(x));
    added = true;
  }
  return added;
}

absl::StatusOr<std::shared_ptr<const ServerCredentials>> NewServerTLSCredentials(
    const TLSConfig& config) {
  if (config.certificate.chain.empty() || config.certificate.key == nullptr) {
    return absl::InvalidArgumentError("tls: no server certificate");
  }
  if (config.client_cas.empty()) {
    return absl::InvalidArgumentError("tls: no client certificate authorities");
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) return absl::InternalError("tls: " + OpenSslErrorText());
  SSL_CTX* c = ctx.get();

  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) {
    return absl::InternalError("tls: set cipher suites: " + OpenSslErrorText());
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
    return absl::InvalidArgumentError("tls: use certificate: " + OpenSslErrorText());
  }
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, pair.chain[i].get()) != 1) {
      return absl::InvalidArgumentError("tls: use certificate chain: " + OpenSslErrorText());
    }
  }
  if (SSL_CTX_use_PrivateKey(c, pair.key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return absl::InvalidArgumentError("tls: use private key: " + OpenSslErrorText());
  }

  // The client authorities go into a store used only to verify clients. Were they in the
  // context's own store, OpenSSL would also build the server's chain from them and send the
  // client CA after the leaf; with no automatic chain building the server sends exactly the
  // certificates of its certificate file.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  X509_STORE* verify_store = X509_STORE_new();
  if (verify_store == nullptr || SSL_CTX_set0_verify_cert_store(c, verify_store) != 1) {
    X509_STORE_free(verify_store);
    return absl::InternalError("tls: client verification store: " + OpenSslErrorText());
  }
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const X509Ptr& ca : config.client_cas.certs()) {
    X509_STORE_add_cert(verify_store, ca.get());
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()));
    if (name != nullptr) sk_X509_NAME_push(names, name);
  }
  ERR_clear_error();  // duplicates in the pool are harmless
  SSL_CTX_set_client_CA_list(c, names);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  SSL_CTX_set_alpn_select_cb(c, &SelectAlpn, nullptr);
  SSL_CTX_set_client_hello_cb(c, &RequireAlpn, nullptr);
  return std::shared_ptr<const ServerCredentials>(
      std::make_shared<ServerCredentials>(ctx.release()));
}

}  // namespace kms::rpc
