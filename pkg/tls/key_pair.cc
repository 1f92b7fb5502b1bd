#include "pkg/tls/key_pair.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "pkg/files/read_file.h"
#include "pkg/tls/certificates.h"
#include "pkg/tls/pem_framing.h"
#include "pkg/tls/private_key.h"

namespace kms::tls {

absl::StatusOr<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  const secret::SecretBytes cert_blocks = ReframePem(cert_pem);
  CertificateScan certs =
      ReadCertificates(std::string_view(cert_blocks.data(), cert_blocks.size()));
  if (certs.certificates.empty() && certs.unparsable == 0) {
    const std::vector<std::string>& skipped = certs.other_types;
    if (skipped.empty()) {
      return absl::InvalidArgumentError("tls: failed to find any PEM data in certificate input");
    }
    if (skipped.size() == 1 && IsPrivateKeyType(skipped[0])) {
      return absl::InvalidArgumentError(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: [",
        absl::StrJoin(skipped, " "), "]"));
  }
  if (certs.unparsable > 0) return absl::InvalidArgumentError("x509: malformed certificate");
  pair.chain = std::move(certs.certificates);

  const secret::SecretBytes key_blocks = ReframePem(key_pem);
  PrivateKeyScan key = ReadPrivateKey(std::string_view(key_blocks.data(), key_blocks.size()));
  if (!key.found) {
    const std::vector<std::string>& skipped = key.skipped_types;
    if (skipped.empty()) {
      return absl::InvalidArgumentError("tls: failed to find any PEM data in key input");
    }
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return absl::InvalidArgumentError(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: [",
        absl::StrJoin(skipped, " "), "]"));
  }
  if (key.key == nullptr) return absl::InvalidArgumentError("tls: failed to parse private key");
  pair.key = std::move(key.key);
  if (!KeyMatchesCertificate(pair.chain.front().get(), pair.key.get())) {
    return absl::InvalidArgumentError("tls: private key does not match public key");
  }
  return pair;
}

absl::StatusOr<KeyPair> LoadX509KeyPair(std::string_view cert_file, std::string_view key_file) {
  absl::StatusOr<std::string> cert = files::ReadFile(cert_file);
  if (!cert.ok()) return cert.status();
  // The key's bytes live only in memory that is wiped when freed.
  secret::SecretString key;
  if (absl::Status s = files::ReadSecretFile(key_file, files::kDefaultMaxFileSize, key); !s.ok()) {
    return s;
  }
  return X509KeyPair(*cert, std::string_view(key.data(), key.size()));
}

}  // namespace kms::tls
