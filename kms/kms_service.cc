/*
 * Gives the key service its single unary method binding, the default that answers Unimplemented,
 * and the entry point that passes the constant record and the caller's implementation to a
 * registrar.
 */
#include "kms/kms_service.h"

#include "pkg/rpc/unary_method.h"

namespace kms {
namespace {

// The single entry pairs the wire name with a handler instantiated for the method's message types
// and the member it calls.
constexpr rpc::UnaryMethodDesc<KmsServiceServer> kMethods[] = {
    {"GetRecordsMasterKey", &rpc::UnaryMethodHandler<KmsServiceServer, GetRecordsMasterKeyRequest,
                                                     GetRecordsMasterKeyResponse,
                                                     &KmsServiceServer::GetRecordsMasterKey>::Bind},
};

}  // namespace

absl::Status UnimplementedKmsServiceServer::GetRecordsMasterKey(
    const rpc::CallContext& /*ctx*/, const GetRecordsMasterKeyRequest& /*request*/,
    GetRecordsMasterKeyResponse* /*response*/) {
  return absl::UnimplementedError("method GetRecordsMasterKey not implemented");
}

// Constant-initialised, so registration from another static initialiser sees it filled.
constinit const rpc::ServiceDesc<KmsServiceServer> kKmsServiceDesc = {
    .service_name = "kms.KmsService",
    .methods = kMethods,
    .streams = {},
    .metadata = "kms/kms.proto",
};

void RegisterKmsServiceServer(rpc::ServiceRegistrar& registrar, KmsServiceServer* impl) {
  registrar.RegisterService(kKmsServiceDesc, impl);
}

}  // namespace kms
