// kmsctl's checks of its TLS files, made before any connection is tried: the gRPC library
// reports an unusable CA file, certificate or key only as an unreachable service ("empty
// address list"), so each file is parsed here first and a fault names the file. Stateless;
// safe from any thread.
#ifndef KMS_TOOLS_KMSCTL_TLS_FILES_H_
#define KMS_TOOLS_KMSCTL_TLS_FILES_H_

#include <string_view>

#include "absl/status/status.h"

namespace kms::kmsctl {

// Checks that `pem`, read from the CA file `path`, holds at least one certificate and that
// every CERTIFICATE block parses. Errors read "check ca file: PATH: <problem>".
absl::Status CheckCaFile(std::string_view path, std::string_view pem);

// Checks that the certificate file holds a certificate, that the key file holds a private key
// (encrypted keys are refused, never prompted for), and that the key belongs to the first
// certificate. Errors read "check cert file: PATH: <problem>" or "check key file: PATH:
// <problem>", e.g. "private key does not match the certificate in CERT_PATH".
absl::Status CheckKeyPairFiles(std::string_view cert_path, std::string_view cert_pem,
                               std::string_view key_path, std::string_view key_pem);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_TLS_FILES_H_
