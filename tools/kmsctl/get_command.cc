#include "tools/kmsctl/get_command.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "google/protobuf/util/json_util.h"
#include "grpcpp/grpcpp.h"
#include "kms/kms.grpc.pb.h"
#include "tools/kmsctl/channel.h"
#include "tools/kmsctl/exit_status.h"

namespace kms::kmsctl {
namespace {

int ExitStatusFor(grpc::StatusCode code) {
  if (code == grpc::StatusCode::OK) return kExitOk;
  if (code == grpc::StatusCode::INVALID_ARGUMENT) return kExitInvalidArgument;
  if (IsUnreachable(code)) return kExitUnreachable;
  return kExitRpcError;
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
  const std::shared_ptr<grpc::Channel> channel = OpenChannel(options, err);
  if (channel == nullptr) return kExitFailed;
  grpc::ClientContext context;
  SetDeadline(options, context);
  GetRecordsMasterKeyRequest request;
  request.set_organizationid(options.organization_id);
  const CallResult result = Call(*channel, context, request);
  if (!result.bad_reply.empty()) {
    err << "kmsctl: invalid reply: " << result.bad_reply << "\n";
    return kExitRpcError;
  }
  const grpc::Status& status = result.status;
  if (!status.ok()) {
    PrintCallError(status, err);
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
  return FinishOutput(out, err, kExitOk);
}

}  // namespace kms::kmsctl
