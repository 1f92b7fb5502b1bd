#include "kms/kms_service.h"

#include <typeinfo>

namespace kms {
namespace {

using google::protobuf::MessageLite;

absl::Status GetRecordsMasterKeyHandler(void* service_impl, const rpc::CallContext& ctx,
                                        rpc::DecodeFunc decode,
                                        const rpc::UnaryServerInterceptor* interceptor,
                                        rpc::EncodeFunc encode) {
  // A registration without an implementation must fail the call, not the process.
  if (service_impl == nullptr) {
    return absl::InternalError("kms.KmsService registered without an implementation");
  }
  auto* impl = static_cast<KmsServiceServer*>(service_impl);

  GetRecordsMasterKeyRequest request;
  if (absl::Status status = decode(request); !status.ok()) return status;

  GetRecordsMasterKeyResponse response;
  absl::Status status;
  if (interceptor == nullptr || !*interceptor) {
    status = impl->GetRecordsMasterKey(ctx, request, &response);
  } else {
    const rpc::UnaryServerInfo info{service_impl, kKmsServiceGetRecordsMasterKeyFullMethod};
    status = (*interceptor)(
        ctx, request, response, info,
        [impl](const rpc::CallContext& call_ctx, const MessageLite& req,
               MessageLite& resp) -> absl::Status {
          // An interceptor may hand on messages of its own; a wrong type must end the call
          // rather than be read as ours.
          const auto* typed_req = dynamic_cast<const GetRecordsMasterKeyRequest*>(&req);
          auto* typed_resp = dynamic_cast<GetRecordsMasterKeyResponse*>(&resp);
          if (typed_req == nullptr || typed_resp == nullptr) {
            return absl::InternalError(
                "interceptor passed messages of the wrong type to GetRecordsMasterKey");
          }
          return impl->GetRecordsMasterKey(call_ctx, *typed_req, typed_resp);
        });
  }
  if (!status.ok()) return status;
  encode(response);
  return absl::OkStatus();
}

constexpr rpc::MethodDesc kMethods[] = {
    {"GetRecordsMasterKey", &GetRecordsMasterKeyHandler},
};

}  // namespace

absl::Status UnimplementedKmsServiceServer::GetRecordsMasterKey(
    const rpc::CallContext& /*ctx*/, const GetRecordsMasterKeyRequest& /*request*/,
    GetRecordsMasterKeyResponse* /*response*/) {
  return absl::UnimplementedError("method GetRecordsMasterKey not implemented");
}

// Constant-initialised, so registration from another static initialiser sees it filled.
constinit const rpc::ServiceDesc KmsService_ServiceDesc = {
    .service_name = "kms.KmsService",
    .handler_type = &typeid(KmsServiceServer),
    .methods = kMethods,
    .streams = {},
    .metadata = "kms/kms.proto",
};

void RegisterKmsServiceServer(rpc::ServiceRegistrar& registrar, KmsServiceServer* impl) {
  // The dispatcher casts the pointer back to KmsServiceServer*, so it is erased from exactly
  // that type.
  registrar.RegisterService(KmsService_ServiceDesc, static_cast<void*>(impl));
}

}  // namespace kms
