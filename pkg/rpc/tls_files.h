// The three PEM files a TLS server is built from (client CAs, certificate chain, private key):
// reading them once, bounded, into a snapshot with a digest per file, and building server
// credentials from a snapshot with the same rules and error texts whether at start or later.
// Reading and building are separate so that a caller can tell whether the files changed
// without parsing them, and builds from exactly the bytes it compared.
//
// Stateless functions, any thread. A snapshot's bytes are wiped when freed: one of them is a
// private key.
#ifndef KMS_PKG_RPC_TLS_FILES_H_
#define KMS_PKG_RPC_TLS_FILES_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/crypto/sha256.h"
#include "pkg/rpc/credentials.h"
#include "pkg/secret/wiping_allocator.h"
#include "pkg/tls/certificate_details.h"

namespace kms::rpc {

// Where a TLS server's material lives.
struct TlsFiles {
  std::string ca_file;    // PEM CA certificates client certificates must chain to
  std::string cert_file;  // PEM server certificate chain, leaf first
  std::string key_file;   // PEM private key of the leaf
};

// The most a TLS file may hold: far above any certificate bundle or key.
inline constexpr std::size_t kMaxTlsFileSize = 16 << 20;

// A SHA-256 digest.
using Digest = crypto::Sha256Digest;

// One file as read once: its bytes, or why it could not be read; and a digest of that outcome,
// so equal digests mean equal content (or the same read error).
struct TlsFileRead {
  absl::Status status;
  secret::SecretString bytes;
  Digest digest{};
};

// One reading of the three files.
struct TlsFilesSnapshot {
  TlsFileRead ca, cert, key;
};

// Reads the three files: regular files only, each at most kMaxTlsFileSize bytes. Each file
// carries its own outcome; reading never fails as a whole.
TlsFilesSnapshot ReadTlsFiles(const TlsFiles& files);

// Credentials built from a snapshot, and what to tell an operator about them.
struct ServerTlsMaterial {
  std::shared_ptr<ServerCredentials> credentials;
  tls::CertificateSummary certificate;  // the server certificate (the chain's leaf)
  // The CA file's certificates that parse, in file order: the authorities trusted for clients.
  std::vector<tls::CertificateSummary> client_cas;
};

// The step a build failed at.
enum class TlsFault {
  kCaFile,    // the CA file could not be read or holds no certificate (the text names it)
  kCertFile,  // the certificate file could not be read (the text names it)
  kKeyFile,   // the key file could not be read (the text names it)
  kKeyPair,   // the certificate and key do not load as a matching pair, or OpenSSL refused them
};

// Builds credentials from `snapshot` (files named by `files`) with NewServerTlsCredentials'
// policy. The CA file's CERTIFICATE blocks that parse are trusted, other blocks skipped. Fails
// at the first of: the CA file's read error wrapped "read ca file"; "failed to add client CA's
// certificate: no certificate in <ca file>"; the certificate file's read error; the key file's
// read error; the key pair loader's message ("tls: private key does not match public key", ...)
// or the policy's. `fault`, when given, is set to the failing step.
absl::StatusOr<ServerTlsMaterial> BuildServerTlsMaterial(const TlsFiles& files,
                                                         const TlsFilesSnapshot& snapshot,
                                                         TlsFault* fault = nullptr);

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_TLS_FILES_H_
