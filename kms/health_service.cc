/*
 * Binds the health protocol's unary method to HealthServer and supplies the Unimplemented default.
 * Registration hands the constant record and the caller's implementation to the registrar.
 */
#include "kms/health_service.h"

#include "pkg/rpc/unary_method.h"

namespace kms {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Pairs the wire name Check with a handler instantiated for its request and response types and the
// member HealthServer::Check.
constexpr rpc::UnaryMethodDesc<HealthServer> kMethods[] = {
    {"Check", &rpc::UnaryMethodHandler<HealthServer, HealthCheckRequest, HealthCheckResponse,
                                       &HealthServer::Check>::Bind},
};

// Watch has a name and no handler, so the record lists it without serving it.
constexpr rpc::StreamDesc kStreams[] = {{"Watch"}};

}  // namespace

absl::Status UnimplementedHealthServer::Check(const rpc::CallContext& /*ctx*/,
                                              const HealthCheckRequest& /*request*/,
                                              HealthCheckResponse* /*response*/) {
  return absl::UnimplementedError("method Check not implemented");
}

// Constant-initialised, so registration from another static initialiser sees it filled.
constinit const rpc::ServiceDesc<HealthServer> kHealthDesc = {
    .service_name = "grpc.health.v1.Health",
    .methods = kMethods,
    .streams = kStreams,
    .metadata = "kms/health.proto",
};

void RegisterHealthServer(rpc::ServiceRegistrar& registrar, HealthServer* impl) {
  // The record is passed as is; the implementation stays owned by the caller.
  registrar.RegisterService(kHealthDesc, impl);
}

}  // namespace kms
