// The server side of the key service protocol: the interface an implementation provides, the
// default that answers Unimplemented, the registration record that binds the method with its
// message types, and registration with any rpc::ServiceRegistrar.
//
// Nothing here holds state: the record is a constant, and the bound method and the default run
// from as many transport threads at once as there are calls in flight. The registered
// implementation is owned by the caller and must outlive the registrar; it is called
// concurrently and must be safe for that.
#ifndef KMS_KMS_KMS_SERVICE_H_
#define KMS_KMS_KMS_SERVICE_H_

#include <string_view>

#include "absl/status/status.h"
#include "kms/kms.pb.h"
#include "pkg/rpc/service.h"

namespace kms {
// The key service as an implementation provides it. An implementation that derives from
// UnimplementedKmsServiceServer keeps building when a method is added to the protocol later:
// that method then answers Unimplemented on a server that was not updated.
class KmsServiceServer : public rpc::Service {
 public:
  // Answers one call: fills `response` and returns OK, or returns the call's status (absl
  // codes equal gRPC codes); `response` is sent only with OK.
  virtual absl::Status GetRecordsMasterKey(const rpc::CallContext& ctx,
                                           const GetRecordsMasterKeyRequest& request,
                                           GetRecordsMasterKeyResponse* response) = 0;
};

// The default implementation: stateless; answers every method with Unimplemented. Derive from
// it and override the methods served.
class UnimplementedKmsServiceServer : public KmsServiceServer {
 public:
  // Returns Unimplemented "method GetRecordsMasterKey not implemented"; leaves `response`.
  absl::Status GetRecordsMasterKey(const rpc::CallContext& ctx,
                                   const GetRecordsMasterKeyRequest& request,
                                   GetRecordsMasterKeyResponse* response) override;
};

// The full path of the method on the wire.
inline constexpr std::string_view kKmsServiceGetRecordsMasterKeyFullMethod =
    "/kms.KmsService/GetRecordsMasterKey";

// The registration record: service "kms.KmsService", handler type KmsServiceServer, one unary
// method "GetRecordsMasterKey" (request GetRecordsMasterKeyRequest, response
// GetRecordsMasterKeyResponse), no streams, metadata "kms/kms.proto". The bound method decodes
// the request into a message of its own (failing before the implementation is called when the
// bytes do not decode), runs the implementation directly or through the interceptor, and on OK
// hands the response to `encode`; it returns the call's status unchanged.
extern const rpc::ServiceDesc<KmsServiceServer> kKmsServiceDesc;

// Registers `impl` with `registrar` under kKmsServiceDesc. `impl` must outlive the
// registrar; a null `impl` fails every call with 13 Internal.
void RegisterKmsServiceServer(rpc::ServiceRegistrar& registrar, KmsServiceServer* impl);

}  // namespace kms

#endif  // KMS_KMS_KMS_SERVICE_H_
