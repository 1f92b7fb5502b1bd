// Certificates for TLS tests, made on the fly with OpenSSL: CAs, and server and client
// certificates they sign, as PEM text, plus a temporary directory to write them to and the
// client side of a raw TLS connection that presents one.
#ifndef KMS_PKG_RPC_TEST_CERTS_H_
#define KMS_PKG_RPC_TEST_CERTS_H_

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace kms::rpc::testing {

// A certificate and its private key, PEM encoded.
struct PemPair {
  std::string cert;
  std::string key;
};

// When a certificate is valid, in seconds from the moment it is made; by default from an hour
// ago for 30 days.
struct Validity {
  long not_before = -3600;
  long not_after = 3600L * 24 * 30;
};

// A self-signed CA certificate named `name` (EC P-256).
PemPair MakeCa(std::string_view name, Validity validity = {});

// A certificate for `name` signed by `ca`: for a server (DNS:localhost, IP:127.0.0.1, server
// authentication) or a client (client authentication).
PemPair IssueCert(const PemPair& ca, std::string_view name, bool server, Validity validity = {});

// A client TLS context, freed with the object.
using ClientTlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A TLS client context that presents `client` (certificate and key) and offers h2, for tests
// that drive the handshake and the bytes after it themselves.
ClientTlsContext NewClientTlsContext(const PemPair& client);

// A temporary directory, removed with its files when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` in the directory and returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace kms::rpc::testing

#endif  // KMS_PKG_RPC_TEST_CERTS_H_
