#include "tools/kmsctl/get_command.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/util/json_util.h"
#include "grpc/support/log.h"
#include "grpcpp/grpcpp.h"
#include "kms/kms.grpc.pb.h"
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
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const GetOptions& options) {
  if (!options.UseTLS()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions ssl;
  absl::StatusOr<std::string> ca = ReadPem(options.ca_file, "ca file");
  if (!ca.ok()) return ca.status();
  absl::StatusOr<std::string> cert = ReadPem(options.cert_file, "cert file");
  if (!cert.ok()) return cert.status();
  absl::StatusOr<std::string> key = ReadPem(options.key_file, "key file");
  if (!key.ok()) return key.status();
  if (!options.ca_file.empty()) {
    if (absl::Status s = CheckCAFile(options.ca_file, *ca); !s.ok()) return s;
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

int ExitStatusFor(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return kExitOk;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return kExitInvalidArgument;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return kExitUnreachable;
    default:
      return kExitRpcError;
  }
}

// "INVALID_ARGUMENT", "UNAVAILABLE", ...: gRPC and Abseil number their codes alike.
std::string StatusName(grpc::StatusCode code) {
  return absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
}

bool IsLowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What a reply must be before any of it is printed; the text never quotes the values.
absl::Status CheckReply(const GetRecordsMasterKeyResponse& response) {
  if (!IsLowerHex32(response.key())) {
    return absl::InternalError("Key is not 32 lowercase hexadecimal characters");
  }
  if (!IsLowerHex32(response.initvector())) {
    return absl::InternalError("InitVector is not 32 lowercase hexadecimal characters");
  }
  return absl::OkStatus();
}

// The method read as a stream of replies, so that a second reply message is seen as it
// arrives (the unary stub would keep waiting for the call's status, up to the deadline). On
// the wire the call is the unary one: one request, then replies and a status.
const grpc::internal::RpcMethod& GetRecordsMasterKeyMethod() {
  static const grpc::internal::RpcMethod method("/kms.KmsService/GetRecordsMasterKey",
                                                grpc::internal::RpcMethod::SERVER_STREAMING);
  return method;
}

// The call's outcome: the gRPC status, or a reply that breaks the protocol.
struct CallResult {
  grpc::Status status;
  std::string bad_reply;  // set when the reply is not one well-formed message
  GetRecordsMasterKeyResponse response;
};

CallResult Call(grpc::Channel& channel, grpc::ClientContext& context,
                const GetRecordsMasterKeyRequest& request) {
  CallResult result;
  std::unique_ptr<grpc::ClientReader<GetRecordsMasterKeyResponse>> reader(
      grpc::internal::ClientReaderFactory<GetRecordsMasterKeyResponse>::Create(
          &channel, GetRecordsMasterKeyMethod(), &context, request));
  const bool got = reader->Read(&result.response);
  if (got) {
    GetRecordsMasterKeyResponse extra;
    if (reader->Read(&extra)) {
      result.bad_reply = "more than one reply message";
      context.TryCancel();
    }
  }
  result.status = reader->Finish();
  if (result.bad_reply.empty() && result.status.ok() && !got) result.bad_reply = "no reply message";
  return result;
}

}  // namespace

int RunGet(const GetOptions& options, std::ostream& out, std::ostream& err) {
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> creds = Credentials(options);
  if (!creds.ok()) {
    err << "kmsctl: " << creds.status().message() << "\n";
    return kExitFailed;
  }
  // gRPC's own log lines (a failed handshake, say) repeat what the status message says; they
  // stay available with GRPC_VERBOSITY set.
  if (std::getenv("GRPC_VERBOSITY") == nullptr) gpr_set_log_function(DropGrpcLog);
  grpc::ChannelArguments args;
  if (!options.server_name.empty()) args.SetSslTargetNameOverride(options.server_name);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(options.address, *creds, args);

  grpc::ClientContext context;
  context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(options.timeout));
  GetRecordsMasterKeyRequest request;
  request.set_organizationid(options.organization_id);
  const CallResult result = Call(*channel, context, request);
  if (!result.bad_reply.empty()) {
    err << "kmsctl: invalid reply: " << result.bad_reply << "\n";
    return kExitRpcError;
  }
  const grpc::Status& status = result.status;
  if (!status.ok()) {
    // The message comes from the network: escaped so it cannot drive the terminal.
    err << "kmsctl: " << StatusName(status.error_code()) << ": "
        << text::Escape(status.error_message()) << "\n";
    return ExitStatusFor(status.error_code());
  }
  const GetRecordsMasterKeyResponse& response = result.response;
  if (absl::Status s = CheckReply(response); !s.ok()) {
    err << "kmsctl: invalid reply: " << s.message() << "\n";
    return kExitRpcError;
  }

  if (options.json) {
    google::protobuf::util::JsonPrintOptions print;
    print.always_print_primitive_fields = true;
    print.preserve_proto_field_names = true;
    std::string text;
    if (auto s = google::protobuf::util::MessageToJsonString(response, &text, print); !s.ok()) {
      err << "kmsctl: print reply: " << s.message() << "\n";
      return kExitRpcError;
    }
    out << text << "\n";
  } else {
    out << "Key: " << response.key() << "\n"
        << "InitVector: " << response.initvector() << "\n";
  }
  out.flush();
  if (!out) {
    err << "kmsctl: write standard output failed\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace kms::kmsctl
