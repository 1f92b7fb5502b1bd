/*
 * Runs grpc++'s own server for the Echo service. Each Say call is answered by the shared
 * EchoReply, with grpc++'s deadline and status types converted to and from the forms EchoReply
 * uses. The constructor binds, registers and starts the server, and aborts the process if grpc++
 * cannot start it or report a port. The destructor shuts the server down and waits for it.
 */
#include "pkg/rpc/testing/reference_server.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>

#include "pkg/rpc/testing/testdata/echo.grpc.pb.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace kms::rpc::testing {
namespace {

class ReferenceEcho final : public rpctest::Echo::Service {
 public:
  grpc::Status Say(grpc::ServerContext* ctx, const rpctest::EchoRequest* request,
                   rpctest::EchoResponse* response) override {
    // The deadline equals the maximum time point when none applies, so any other value counts as
    // set.
    bool has_deadline = ctx->deadline() != std::chrono::system_clock::time_point::max();
    absl::Status s = rpctest::EchoReply(*request, "/rpctest.Echo/Say", has_deadline, response);
    if (s.ok()) return grpc::Status::OK;
    return grpc::Status(static_cast<grpc::StatusCode>(s.code()), std::string(s.message()));
  }
};

}  // namespace

ReferenceServer::ReferenceServer() : service_(std::make_unique<ReferenceEcho>()) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port, and grpc++ writes the chosen one into `port`.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port <= 0) std::abort();
  port_ = static_cast<uint16_t>(port);
}

ReferenceServer::~ReferenceServer() {
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

}  // namespace kms::rpc::testing
