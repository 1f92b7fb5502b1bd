/*
 * Defines the Echo service's registration record and the reply logic shared by its
 * implementations. kDesc binds the single method Say to a handler that dispatches to
 * EchoServer::Say. RegisterEchoServer hands that record and an implementation to a registrar.
 * EchoReply is the answer given both by the counting implementation here and by the grpc++
 * reference server.
 */
#include "pkg/rpc/testing/testdata/echo_service.h"

#include <chrono>
#include <string>

#include "pkg/rpc/unary_method.h"

namespace rpctest {
namespace {

constexpr kms::rpc::UnaryMethodDesc<EchoServer> kMethods[] = {
    {"Say",
     &kms::rpc::UnaryMethodHandler<EchoServer, EchoRequest, EchoResponse, &EchoServer::Say>::Bind},
};

constexpr kms::rpc::ServiceDesc<EchoServer> kDesc{
    .service_name = "rpctest.Echo",
    .methods = kMethods,
    .streams = {},
    .metadata = "pkg/rpc/testing/testdata/echo.proto",
};

}  // namespace

// Returns Unimplemented (code 12) whatever the request.
absl::Status UnimplementedEchoServer::Say(const kms::rpc::CallContext&, const EchoRequest&,
                                          EchoResponse*) {
  return absl::UnimplementedError("method Say not implemented");
}

std::string SayRequest(std::string_view text) {
  EchoRequest req;
  req.set_text(std::string(text));
  return req.SerializeAsString();
}

void RegisterEchoServer(kms::rpc::ServiceRegistrar& registrar, EchoServer* impl) {
  registrar.RegisterService(kDesc, impl);
}

const kms::rpc::ServiceDesc<EchoServer>& EchoServiceDesc() { return kDesc; }

absl::Status EchoReply(const EchoRequest& request, std::string_view method, bool has_deadline,
                       EchoResponse* response) {
  // A nonzero fail_code is cast straight to an absl code, so 5 gives NotFound with fail_message,
  // and no field of the response is set.
  if (request.fail_code() != 0) {
    return absl::Status(static_cast<absl::StatusCode>(request.fail_code()), request.fail_message());
  }
  response->set_text(request.text());
  // A positive response_size replaces the payload with that many 'r' bytes, so 3 gives "rrr";
  // otherwise the request's payload is echoed.
  if (request.response_size() > 0) {
    response->set_payload(std::string(static_cast<size_t>(request.response_size()), 'r'));
  } else {
    response->set_payload(request.payload());
  }
  response->set_method(std::string(method));
  response->set_has_deadline(has_deadline);
  return absl::OkStatus();
}

absl::Status CountingEchoServer::Say(const kms::rpc::CallContext& ctx, const EchoRequest& request,
                                     EchoResponse* response) {
  // The count rises before the reply is built, so calls that fail are counted too.
  calls_.fetch_add(1);
  // A deadline counts as set when it differs from the steady clock's maximum time point.
  return EchoReply(request, ctx.method,
                   ctx.deadline != std::chrono::steady_clock::time_point::max(), response);
}

}  // namespace rpctest
