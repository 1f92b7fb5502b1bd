/*
 * Checks CA, certificate and key PEM text that the caller has already read, using the tls
 * library's scans. The first fault found becomes an InvalidArgument status that names the file's
 * role and path. CheckKeyPairFiles checks the certificate file before the key file, so a bad
 * certificate is reported first and the key comparison always has a first certificate to use.
 */
#include "tools/kmsctl/tls_files.h"

#include <string>
#include <string_view>

#include "pkg/tls/certificates.h"
#include "pkg/tls/private_key.h"

namespace kms::kmsctl {
namespace {

// For example, ("key file", "k.pem", "no PEM private key found") gives "check key file: k.pem: no
// PEM private key found".
absl::Status Problem(std::string_view what, std::string_view path, std::string_view problem) {
  return absl::InvalidArgumentError("check " + std::string(what) + ": " + std::string(path) + ": " +
                                    std::string(problem));
}

// Fails, naming `what`, when `scan` has a block that does not decode or parse, or no
// certificate at all. Blocks of other types are skipped.
absl::Status CheckCertificates(std::string_view what, std::string_view path,
                               const tls::CertificateScan& scan) {
  // A faulty block is reported before an empty result, so a file whose only certificate is broken
  // names that block's fault, not "no PEM certificate found".
  if (!scan.clean()) return Problem(what, path, "bad certificate: " + scan.first_fault);
  if (scan.certificates.empty()) return Problem(what, path, "no PEM certificate found");
  return absl::OkStatus();
}

}  // namespace

absl::Status CheckCaFile(std::string_view path, std::string_view pem) {
  return CheckCertificates("ca file", path,
                           tls::ReadCertificates(pem, tls::CertificateRules::kOpenSsl));
}

absl::Status CheckKeyPairFiles(std::string_view cert_path, std::string_view cert_pem,
                               std::string_view key_path, std::string_view key_pem) {
  const tls::CertificateScan certs =
      tls::ReadCertificates(cert_pem, tls::CertificateRules::kOpenSsl);
  if (absl::Status s = CheckCertificates("cert file", cert_path, certs); !s.ok()) return s;
  // Damage before the key block counts; what follows the key is not read.
  const tls::PrivateKeyScan key = tls::ReadPrivateKey(key_pem);
  // The order of the checks decides the message. Damage comes first, then absence, then
  // encryption. The key's own parse fault is reached only when a block was found and is not
  // encrypted.
  if (key.damaged > 0) return Problem("key file", key_path, "bad PEM data: " + key.first_damage);
  if (!key.found) return Problem("key file", key_path, "no PEM private key found");
  if (key.encrypted) {
    return Problem("key file", key_path, "encrypted private keys are not supported");
  }
  if (key.key == nullptr) {
    return Problem("key file", key_path, "bad private key: " + key.parse_fault);
  }
  // front() has an element here because CheckCertificates already refused an empty certificate
  // list.
  if (!tls::KeyMatchesCertificate(certs.certificates.front().get(), key.key.get())) {
    return Problem("key file", key_path,
                   "private key does not match the certificate in " + std::string(cert_path));
  }
  return absl::OkStatus();
}

}  // namespace kms::kmsctl
