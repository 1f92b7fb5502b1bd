// The TLS material of the client, read once at Connect: the CA certificates to verify the agent
// with (from a file, else from every file below a directory, else none so the system's are
// used) and the optional client certificate and key. Everything is checked here, so a bad file
// fails Connect rather than the first request. Stateless; any thread.
#ifndef KMS_PKG_CONSUL_TLS_MATERIAL_H_
#define KMS_PKG_CONSUL_TLS_MATERIAL_H_

#include <string>

#include "absl/status/statusor.h"
#include "pkg/consul/environment.h"
#include "pkg/secret/wiping_allocator.h"

namespace kms::consul {

// PEM texts ready for the HTTP layer; an empty text means "not given".
struct ClientTlsMaterial {
  std::string ca_pem;            // the parsed CA certificates, re-encoded; empty: system CAs
  std::string cert_pem;          // client certificate chain
  secret::SecretString key_pem;  // its private key, wiped when freed
};

// Reads and checks the files `tls` names. Errors: "both client cert and client key must be
// provided"; the file reader's error, or "tls: failed to find any PEM data in certificate input"
// (or key input), or "tls: private key does not match public key" for the client pair;
// "Error loading CA File: <read error>", "Error loading CA File: Couldn't parse PEM in: <file>",
// "Error loading file from CAPath: <read error>", "Error loading CA Path: Couldn't parse PEM in:
// <file>" for the CAs.
absl::StatusOr<ClientTlsMaterial> LoadClientTlsMaterial(const TlsSettings& tls);

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_TLS_MATERIAL_H_
