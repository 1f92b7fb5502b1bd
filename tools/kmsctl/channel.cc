#include "tools/kmsctl/channel.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "absl/status/status.h"
#include "grpc/support/log.h"
#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"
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
  absl::StatusOr<std::string> key = ReadPem(options.key_file, "key file");
  if (!key.ok()) return key.status();
  if (!options.ca_file.empty()) {
    if (absl::Status s = CheckCaFile(options.ca_file, *ca); !s.ok()) return s;
  }
  if (!options.cert_file.empty()) {
    if (absl::Status s = CheckKeyPairFiles(options.cert_file, *cert, options.key_file, *key);
        !s.ok()) {
      return s;
    }
  }
  ssl.pem_root_certs = *std::move(ca);
  ssl.pem_cert_chain = *std::move(cert);
  ssl.pem_private_key = *std::move(key);
  return grpc::SslCredentials(ssl);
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
