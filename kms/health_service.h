// The server side of the standard gRPC health protocol (grpc.health.v1.Health, schema
// kms/health.proto): the interface an implementation provides, the default that answers
// Unimplemented, the registration record and registration with any rpc::ServiceRegistrar.
//
// Only Check is bound: Watch streams its answers, and the transport serves unary methods only,
// so a Watch call is answered 12 Unimplemented like any method the server does not know.
//
// Nothing here holds state: the record is a constant, and the bound method runs from as many
// transport threads at once as there are calls in flight. The registered implementation is
// owned by the caller, must outlive the registrar and is called concurrently.
#ifndef KMS_KMS_HEALTH_SERVICE_H_
#define KMS_KMS_HEALTH_SERVICE_H_

#include <string_view>

#include "absl/status/status.h"
#include "kms/health.pb.h"
#include "pkg/rpc/service.h"

namespace kms {

// The health service as an implementation provides it.
class HealthServer : public rpc::Service {
 public:
  // Answers one Check: fills `response` and returns OK, or returns the call's status (absl codes
  // equal gRPC codes); `response` is sent only with OK.
  virtual absl::Status Check(const rpc::CallContext& ctx,
                             const grpc::health::v1::HealthCheckRequest& request,
                             grpc::health::v1::HealthCheckResponse* response) = 0;
};

// The default implementation: stateless; answers Check with Unimplemented.
class UnimplementedHealthServer : public HealthServer {
 public:
  // Returns Unimplemented "method Check not implemented"; leaves `response`.
  absl::Status Check(const rpc::CallContext& ctx,
                     const grpc::health::v1::HealthCheckRequest& request,
                     grpc::health::v1::HealthCheckResponse* response) override;
};

// The full path of Check on the wire.
inline constexpr std::string_view kHealthCheckFullMethod = "/grpc.health.v1.Health/Check";

// The registration record: service "grpc.health.v1.Health", handler type HealthServer, one unary
// method "Check" (HealthCheckRequest to HealthCheckResponse), the server stream "Watch" listed
// but not served, metadata "kms/health.proto".
extern const rpc::ServiceDesc<HealthServer> kHealthDesc;

// Registers `impl` with `registrar` under kHealthDesc. `impl` must outlive the registrar; a null
// `impl` fails every call with 13 Internal.
void RegisterHealthServer(rpc::ServiceRegistrar& registrar, HealthServer* impl);

}  // namespace kms

#endif  // KMS_KMS_HEALTH_SERVICE_H_
