/*
 * Serves the test Echo service with a hand-written handler for /rpctest.Echo/Say, its registration
 * record, and two implementations: one answers Unimplemented, the other counts calls and echoes.
 * SayHandler decodes into a concrete EchoRequest, runs the implementation directly or through the
 * interceptor, and encodes the response only on success. EchoReply holds the echo rules so that
 * test servers can share them.
 */
#include "pkg/rpc/testdata/echo_service.h"

#include <chrono>
#include <string>

namespace rpctest {
namespace {

constexpr std::string_view kSayPath = "/rpctest.Echo/Say";

// impl is the registered implementation with its type erased, and it is cast back to EchoServer. A
// decode failure returns before the implementation runs. In the interceptor path the continuation
// downcasts the messages it is given without checking, so an interceptor must pass the EchoRequest
// and EchoResponse it received.
absl::Status SayHandler(void* impl, const kms::rpc::CallContext& ctx, kms::rpc::DecodeFunc decode,
                        const kms::rpc::UnaryServerInterceptor* interceptor,
                        kms::rpc::EncodeFunc encode) {
  EchoRequest request;
  if (absl::Status s = decode(request); !s.ok()) return s;
  auto* server = static_cast<EchoServer*>(impl);
  EchoResponse response;
  absl::Status status;
  if (interceptor == nullptr) {
    status = server->Say(ctx, request, &response);
  } else {
    kms::rpc::UnaryServerInfo info{impl, kSayPath};
    status = (*interceptor)(
        ctx, request, response, info,
        [server](const kms::rpc::CallContext& c, const google::protobuf::MessageLite& req,
                 google::protobuf::MessageLite& resp) {
          return server->Say(c, static_cast<const EchoRequest&>(req),
                             static_cast<EchoResponse*>(&resp));
        });
  }
  // A failed call sends only its status, even if the implementation already wrote part of the
  // response.
  if (status.ok()) encode(response);
  return status;
}

constexpr kms::rpc::MethodDesc kMethods[] = {{"Say", &SayHandler}};

const kms::rpc::ServiceDesc kDesc{
    .service_name = "rpctest.Echo",
    .handler_type = &typeid(EchoServer),
    .methods = kMethods,
    .streams = {},
    .metadata = "pkg/rpc/testdata/echo.proto",
};

}  // namespace

absl::Status UnimplementedEchoServer::Say(const kms::rpc::CallContext&, const EchoRequest&,
                                          EchoResponse*) {
  return absl::UnimplementedError("method Say not implemented");
}

void RegisterEchoServer(kms::rpc::ServiceRegistrar& registrar, EchoServer* impl) {
  registrar.RegisterService(kDesc, impl);
}

const kms::rpc::ServiceDesc& EchoServiceDesc() { return kDesc; }

// fail_code is cast straight to a status code; for example, 5 yields NotFound with fail_message. A
// positive response_size replaces the echoed payload with that many 'r' bytes (3 gives "rrr"), so
// a small request can ask for a large reply.
absl::Status EchoReply(const EchoRequest& request, std::string_view method, bool has_deadline,
                       EchoResponse* response) {
  if (request.fail_code() != 0) {
    return absl::Status(static_cast<absl::StatusCode>(request.fail_code()), request.fail_message());
  }
  response->set_text(request.text());
  if (request.response_size() > 0) {
    response->set_payload(std::string(static_cast<size_t>(request.response_size()), 'r'));
  } else {
    response->set_payload(request.payload());
  }
  response->set_method(std::string(method));
  response->set_has_deadline(has_deadline);
  return absl::OkStatus();
}

// The atomic counter makes each concurrent call count once. A deadline counts as present when it
// differs from time_point::max(), which is what CallContext holds when no grpc-timeout was sent.
absl::Status CountingEchoServer::Say(const kms::rpc::CallContext& ctx, const EchoRequest& request,
                                     EchoResponse* response) {
  calls_.fetch_add(1);
  return EchoReply(request, ctx.method,
                   ctx.deadline != std::chrono::steady_clock::time_point::max(), response);
}

}  // namespace rpctest
