#include "tools/kmsctl/channel.h"

#include <string.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "absl/status/status.h"
#include "grpc/support/log.h"
#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"
#include "pkg/secret/wiping_allocator.h"
#include "pkg/text/quote.h"
#include "tools/kmsctl/exit_status.h"
#include "tools/kmsctl/tls_files.h"

namespace kms::kmsctl {
namespace {

absl::StatusOr<std::string> ReadPem(const std::string& path, const std::string& what) {
  if (path.empty()) return std::string();
  absl::StatusOr<std::string> pem = files::ReadFile(path);
  if (!pem.ok()) return errors::Wrap(pem.status(), "read " + what);
  return pem;
}

// The private key file's bytes, in memory wiped when freed; empty for no file.
absl::Status ReadKey(const std::string& path, secret::SecretString& key) {
  if (path.empty()) return absl::OkStatus();
  absl::Status s = files::ReadSecretFile(path, files::kDefaultMaxFileSize, key);
  return s.ok() ? s : errors::Wrap(s, "read key file");
}

// The channel credentials `options` ask for; an error names the file that could not be read or
// does not hold what it should.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> Credentials(
    const ConnectionOptions& options) {
  if (!options.UseTls()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions ssl;
  absl::StatusOr<std::string> ca = ReadPem(options.ca_file, "ca file");
  if (!ca.ok()) return ca.status();
  absl::StatusOr<std::string> cert = ReadPem(options.cert_file, "cert file");
  if (!cert.ok()) return cert.status();
  secret::SecretString key;
  if (absl::Status s = ReadKey(options.key_file, key); !s.ok()) return s;
  if (!options.ca_file.empty()) {
    if (absl::Status s = CheckCaFile(options.ca_file, *ca); !s.ok()) return s;
  }
  if (!options.cert_file.empty()) {
    if (absl::Status s = CheckKeyPairFiles(options.cert_file, *cert, options.key_file,
                                           std::string_view(key.data(), key.size()));
        !s.ok()) {
      return s;
    }
  }
  ssl.pem_root_certs = *std::move(ca);
  ssl.pem_cert_chain = *std::move(cert);
  // grpc++ takes the key as a plain string and keeps a copy of its own in the credentials; the
  // string handed over is wiped as soon as they are made.
  ssl.pem_private_key.assign(key.data(), key.size());
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(ssl);
  ::explicit_bzero(ssl.pem_private_key.data(), ssl.pem_private_key.size());
  return credentials;
}

void DropGrpcLog(gpr_log_func_args*) {}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(const ConnectionOptions& options) {
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> creds = Credentials(options);
  if (!creds.ok()) return creds.status();
  if (std::getenv("GRPC_VERBOSITY") == nullptr) gpr_set_log_function(DropGrpcLog);
  grpc::ChannelArguments args;
  if (!options.server_name.empty()) args.SetSslTargetNameOverride(options.server_name);
  return grpc::CreateCustomChannel(options.address, *creds, args);
}

std::shared_ptr<grpc::Channel> OpenChannel(const ConnectionOptions& options, std::ostream& err) {
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = NewChannel(options);
  if (channel.ok()) return *std::move(channel);
  err << "kmsctl: " << channel.status().message() << "\n";
  return nullptr;
}

void SetDeadline(const ConnectionOptions& options, grpc::ClientContext& context) {
  context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(options.timeout));
}

std::string StatusName(grpc::StatusCode code) {
  // gRPC and Abseil number their codes alike.
  return absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
}

bool IsUnreachable(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

void PrintCallError(const grpc::Status& status, std::ostream& err) {
  err << "kmsctl: " << StatusName(status.error_code()) << ": "
      << text::Escape(status.error_message()) << "\n";
}

}  // namespace kms::kmsctl
