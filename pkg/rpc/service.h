// The contract between generated-style service skeletons and the unary gRPC transport.
//
// A skeleton declares its service interface (deriving from rpc::Service) and a registration
// record, ServiceDesc<Interface>, whose methods are bound with the UnaryMethodHandler template
// (unary_method.h): each names a method of the interface with its request and response types.
// Registering an implementation with a ServiceRegistrar binds every method to it and hands the
// bound handlers to the transport, which runs one per call on the connection's event loop.
// Records are static and immutable; bound handlers hold only the implementation pointer and
// their method path, so any number of calls may run them at once.
#ifndef KMS_PKG_RPC_SERVICE_H_
#define KMS_PKG_RPC_SERVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The base of every service interface, so the transport and interceptors can hold any
// implementation by a typed pointer.
class Service {
 public:
  virtual ~Service() = default;
};

// Parses the received request bytes into `message`; fails (without calling the implementation)
// when the bytes are not a valid encoding of it.
using DecodeFunc = absl::FunctionRef<absl::Status(google::protobuf::MessageLite& message)>;

// Serializes the response for sending. Called at most once, only on success, before the
// handler returns; the message need not outlive the call.
using EncodeFunc = absl::FunctionRef<void(const google::protobuf::MessageLite& response)>;

// Information about a unary call handed to an interceptor.
struct UnaryServerInfo {
  Service* server;               // the registered implementation
  std::string_view full_method;  // "/package.Service/Method"
};

// The continuation an interceptor calls to run the implementation; writes into `response`.
// Messages of another type than the method's fail the call with 13 Internal.
using UnaryHandlerFunc = absl::FunctionRef<absl::Status(
    const CallContext& ctx, const google::protobuf::MessageLite& request,
    google::protobuf::MessageLite& response)>;

// A server-wide hook around every unary call.
using UnaryServerInterceptor =
    std::function<absl::Status(const CallContext& ctx, const google::protobuf::MessageLite& request,
                               google::protobuf::MessageLite& response, const UnaryServerInfo& info,
                               UnaryHandlerFunc handler)>;

// One unary method bound to its implementation: what the transport runs for each call.
class MethodHandler {
 public:
  virtual ~MethodHandler() = default;
  // Decodes the request, runs the implementation (through `interceptor` when it is not null and
  // not empty) and, on success, passes the response to `encode`. Returns the call's gRPC status
  // (absl status codes equal gRPC status codes). Safe to call concurrently.
  virtual absl::Status Run(const CallContext& ctx, DecodeFunc decode,
                           const UnaryServerInterceptor* interceptor, EncodeFunc encode) const = 0;
};

// One unary method of the service interface `Interface`: its name and how to bind it to an
// implementation (UnaryMethodHandler<...>::Bind).
template <typename Interface>
struct UnaryMethodDesc {
  std::string_view method_name;  // e.g. "GetRecordsMasterKey"
  std::unique_ptr<MethodHandler> (*bind)(Interface* impl, std::string_view full_method);
};

// One streaming method of a service (listed for completeness; the transport serves none).
struct StreamDesc {
  std::string_view stream_name;
};

// The registration record of a service whose implementations provide `Interface`.
template <typename Interface>
struct ServiceDesc {
  std::string_view service_name;                        // e.g. "kms.KmsService"
  std::span<const UnaryMethodDesc<Interface>> methods;  // unary methods
  std::span<const StreamDesc> streams;                  // streaming methods
  std::string_view metadata;                            // the schema file, e.g. "kms/kms.proto"
};

// The path of method `method` of service `service` on the wire: "/package.Service/Method".
inline std::string FullMethodPath(std::string_view service, std::string_view method) {
  std::string path;
  path.reserve(service.size() + method.size() + 2);
  path.append("/").append(service).append("/").append(method);
  return path;
}

// A method ready to serve: its full path and its handler bound to an implementation.
struct BoundMethod {
  std::string full_method;  // "/package.Service/Method"
  std::unique_ptr<MethodHandler> handler;
};

// Anything that services can be registered with (the transport's server).
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;

  // Binds every method of `desc` to `impl` and registers them. `impl` must outlive the
  // registrar; a null `impl` registers methods that fail every call with 13 Internal. Called
  // before serving starts.
  template <typename Interface>
  void RegisterService(const ServiceDesc<Interface>& desc, Interface* impl) {
    std::vector<BoundMethod> methods;
    methods.reserve(desc.methods.size());
    for (const UnaryMethodDesc<Interface>& m : desc.methods) {
      std::string path = FullMethodPath(desc.service_name, m.method_name);
      std::unique_ptr<MethodHandler> handler = m.bind(impl, path);
      methods.push_back(BoundMethod{std::move(path), std::move(handler)});
    }
    AddService(desc.service_name, std::move(methods));
  }

 protected:
  // Takes the bound methods of service `service_name`.
  virtual void AddService(std::string_view service_name, std::vector<BoundMethod> methods) = 0;
};

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_SERVICE_H_
