/*
 * Reads the three TLS files into a snapshot, each with a SHA-256 digest of either its bytes or its
 * read error, and builds server credentials from such a snapshot. The build checks the CA read and
 * parse first, then the certificate read, the key read and the key pair, and reports the earliest
 * failure. The leaf and CA summaries are taken before the key pair is moved into the config.
 */
#include "pkg/rpc/tls_files.h"

#include <string_view>
#include <utility>

#include "pkg/crypto/sha256.h"
#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"
#include "pkg/tls/certificate_details.h"

namespace kms::rpc {
namespace {

// Tags that keep a file's content and a read error apart in the digest.
constexpr std::string_view kContentTag("content\0", 8);
// Each length counts the tag's trailing NUL byte, so the hashed input always begins with a
// complete, terminated tag.
constexpr std::string_view kErrorTag("error\0", 6);

// The digest of a file's content or of its read error; all zeros if hashing fails.
Digest DigestOf(std::string_view tag, std::string_view data) {
  return crypto::Sha256({tag, data}).value_or(Digest{});
}

TlsFileRead ReadOne(const std::string& path) {
  TlsFileRead r;
  r.status = files::ReadSecretFile(path, kMaxTlsFileSize, r.bytes);
  // Hashing the error text means two reads that fail the same way give equal digests, so a caller
  // comparing snapshots sees no change.
  r.digest = r.status.ok() ? DigestOf(kContentTag, r.bytes)
                           : DigestOf(kErrorTag, std::string(r.status.message()));
  return r;
}

// Records the failing step when a pointer is given and passes the status through unchanged.
absl::Status Fail(absl::Status s, TlsFault step, TlsFault* fault) {
  if (fault != nullptr) *fault = step;
  return s;
}

}  // namespace

TlsFilesSnapshot ReadTlsFiles(const TlsFiles& files) {
  TlsFilesSnapshot s;
  s.ca = ReadOne(files.ca_file);
  s.cert = ReadOne(files.cert_file);
  s.key = ReadOne(files.key_file);
  return s;
}

absl::StatusOr<ServerTlsMaterial> BuildServerTlsMaterial(const TlsFiles& files,
                                                         const TlsFilesSnapshot& snapshot,
                                                         TlsFault* fault) {
  if (!snapshot.ca.status.ok()) {
    return Fail(errors::Wrap(snapshot.ca.status, "read ca file"), TlsFault::kCaFile, fault);
  }
  TlsConfig config;
  // The CA is checked before the certificate and key reads, so a bad CA file is reported even when
  // those reads failed as well.
  if (!config.client_cas.AppendCertsFromPem(snapshot.ca.bytes)) {
    return Fail(absl::InvalidArgumentError(
                    "failed to add client CA's certificate: no certificate in " + files.ca_file),
                TlsFault::kCaFile, fault);
  }
  if (!snapshot.cert.status.ok()) return Fail(snapshot.cert.status, TlsFault::kCertFile, fault);
  if (!snapshot.key.status.ok()) return Fail(snapshot.key.status, TlsFault::kKeyFile, fault);
  absl::StatusOr<KeyPair> pair = X509KeyPair(snapshot.cert.bytes, snapshot.key.bytes);
  if (!pair.ok()) return Fail(pair.status(), TlsFault::kKeyPair, fault);
  ServerTlsMaterial material;
  // The leaf's summary is taken here because `pair` is moved into the config below.
  material.certificate = tls::Summarize(pair->chain.front().get());
  for (const tls::X509Ptr& ca : config.client_cas.certs()) {
    material.client_cas.push_back(tls::Summarize(ca.get()));
  }
  config.certificate = *std::move(pair);
  absl::StatusOr<std::shared_ptr<ServerCredentials>> creds = NewServerTlsCredentials(config);
  // A refusal by the credentials policy is reported as kKeyPair, the same step as a mismatched
  // pair.
  if (!creds.ok()) return Fail(creds.status(), TlsFault::kKeyPair, fault);
  material.credentials = *std::move(creds);
  return material;
}

}  // namespace kms::rpc
