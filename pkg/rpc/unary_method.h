// The one template that binds a unary method of a service interface, with its request and
// response message types, into a service's registration record, as generated code would:
//
//   constexpr rpc::UnaryMethodDesc<FooServer> kMethods[] = {
//       {"Bar", &rpc::UnaryMethodHandler<FooServer, BarRequest, BarResponse,
//                                        &FooServer::Bar>::Bind},
//   };
//
// The bound handler decodes into a message of its own, calls the implementation directly or
// through the interceptor, and encodes the response only on OK. It holds no state besides the
// implementation pointer and the method path, so calls run it concurrently.
#ifndef KMS_PKG_RPC_UNARY_METHOD_H_
#define KMS_PKG_RPC_UNARY_METHOD_H_

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "google/protobuf/message_lite.h"
#include "pkg/rpc/service.h"

namespace kms::rpc {

template <typename Interface, typename Request, typename Response,
          absl::Status (Interface::*kMethod)(const CallContext&, const Request&, Response*)>
class UnaryMethodHandler final : public MethodHandler {
  static_assert(std::is_base_of_v<Service, Interface>,
                "a service interface derives from rpc::Service");
  static_assert(std::is_base_of_v<google::protobuf::MessageLite, Request> &&
                    std::is_base_of_v<google::protobuf::MessageLite, Response>,
                "request and response are protocol-buffers messages");

 public:
  UnaryMethodHandler(Interface* impl, std::string_view full_method)
      : impl_(impl), full_method_(full_method) {}

  // The binder a registration record names for this method.
  static std::unique_ptr<MethodHandler> Bind(Interface* impl, std::string_view full_method) {
    return std::make_unique<UnaryMethodHandler>(impl, full_method);
  }

  absl::Status Run(const CallContext& ctx, DecodeFunc decode,
                   const UnaryServerInterceptor* interceptor, EncodeFunc encode) const override {
    // A registration without an implementation must fail the call, not the process.
    if (impl_ == nullptr) {
      return absl::InternalError(std::string(ServiceName()) +
                                 " registered without an implementation");
    }
    Request request;
    if (absl::Status status = decode(request); !status.ok()) return status;
    Response response;
    absl::Status status;
    if (interceptor == nullptr || !*interceptor) {
      status = (impl_->*kMethod)(ctx, request, &response);
    } else {
      const UnaryServerInfo info{impl_, full_method_};
      status = (*interceptor)(
          ctx, request, response, info,
          [this](const CallContext& call_ctx, const google::protobuf::MessageLite& req,
                 google::protobuf::MessageLite& resp) -> absl::Status {
            // An interceptor may hand on messages of its own; a wrong type must end the call
            // rather than be read as ours.
            const auto* typed_req = dynamic_cast<const Request*>(&req);
            auto* typed_resp = dynamic_cast<Response*>(&resp);
            if (typed_req == nullptr || typed_resp == nullptr) {
              return absl::InternalError("interceptor passed messages of the wrong type to " +
                                         std::string(MethodName()));
            }
            return (impl_->*kMethod)(call_ctx, *typed_req, typed_resp);
          });
    }
    if (!status.ok()) return status;
    encode(response);
    return absl::OkStatus();
  }

 private:
  // "package.Service" and "Method" of "/package.Service/Method".
  std::string_view ServiceName() const {
    std::string_view path(full_method_);
    path.remove_prefix(1);
    return path.substr(0, path.find('/'));
  }
  std::string_view MethodName() const {
    std::string_view path(full_method_);
    return path.substr(path.rfind('/') + 1);
  }

  Interface* const impl_;
  const std::string full_method_;
};

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_UNARY_METHOD_H_
