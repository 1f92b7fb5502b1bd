// The contract between generated-style service skeletons and the unary gRPC transport.
//
// A service skeleton describes itself with a ServiceDesc (its registration record) and hands
// it, with the implementation object, to a ServiceRegistrar; the transport implements the
// registrar and, for every call, invokes the method's MethodHandler on the connection's event
// loop. Descriptors are static and immutable; handlers hold no state, so any number of calls
// may run them at once.
#ifndef KMS_PKG_RPC_SERVICE_H_
#define KMS_PKG_RPC_SERVICE_H_

#include <chrono>
#include <functional>
#include <span>
#include <string_view>
#include <typeinfo>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace kms::rpc {

// Per-call information the transport gives a handler. Lives for the duration of the call.
struct CallContext {
  // Absolute deadline from the caller's grpc-timeout; time_point::max() when none was sent.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The full method path of the call, e.g. "/kms.KmsService/GetRecordsMasterKey".
  std::string_view method;
};

// Parses the received request bytes into `message`; fails (without calling the implementation)
// when the bytes are not a valid encoding of it.
using DecodeFunc = absl::FunctionRef<absl::Status(google::protobuf::MessageLite& message)>;

// Serializes the response for sending. Called at most once, only on success, before the
// handler returns; the message need not outlive the call.
using EncodeFunc = absl::FunctionRef<void(const google::protobuf::MessageLite& response)>;

// Information about a unary call handed to an interceptor.
struct UnaryServerInfo {
  void* server;                  // the registered implementation
  std::string_view full_method;  // "/package.Service/Method"
};

// The continuation an interceptor calls to run the implementation; writes into `response`.
using UnaryHandlerFunc = absl::FunctionRef<absl::Status(
    const CallContext& ctx, const google::protobuf::MessageLite& request,
    google::protobuf::MessageLite& response)>;

// A server-wide hook around every unary call.
using UnaryServerInterceptor = std::function<absl::Status(
    const CallContext& ctx, const google::protobuf::MessageLite& request,
    google::protobuf::MessageLite& response, const UnaryServerInfo& info,
    UnaryHandlerFunc handler)>;

// Decodes the request, runs the implementation (through `interceptor` when not null) and, on
// success, passes the response to `encode`. The returned status is the call's gRPC status
// (absl status codes equal gRPC status codes).
using MethodHandler = absl::Status (*)(void* service_impl, const CallContext& ctx,
                                       DecodeFunc decode,
                                       const UnaryServerInterceptor* interceptor,
                                       EncodeFunc encode);

// One unary method of a service.
struct MethodDesc {
  std::string_view method_name;  // e.g. "GetRecordsMasterKey"
  MethodHandler handler;
};

// One streaming method of a service (listed for completeness; the transport serves none).
struct StreamDesc {
  std::string_view stream_name;
};

// The registration record of a service.
struct ServiceDesc {
  std::string_view service_name;          // e.g. "kms.KmsService"
  const std::type_info* handler_type;     // the interface the implementation must provide
  std::span<const MethodDesc> methods;    // unary methods
  std::span<const StreamDesc> streams;    // streaming methods
  std::string_view metadata;              // the schema file, e.g. "kms/kms.proto"
};

// Anything that services can be registered with (the transport's server).
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Registers `impl` under `desc`. `impl` must provide `desc.handler_type` and outlive the
  // registrar. Called before serving starts.
  virtual void RegisterService(const ServiceDesc& desc, void* impl) = 0;
};

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_SERVICE_H_
