/*
 * Runs a transport server for tests: the constructor registers Echo, binds a loopback listener on
 * a free port and runs Serve on a thread, and Stop shuts down, joins and returns Serve's result.
 */
#include "pkg/rpc/testing/test_server.h"

#include <cstdlib>
#include <utility>

#include "pkg/net/listener.h"

namespace kms::rpc::testing {

TestServer::TestServer(ServerOptions options, rpctest::EchoServer* impl)
    : server_(std::make_unique<Server>(std::move(options))) {
  rpctest::RegisterEchoServer(*server_, impl != nullptr ? impl : &echo_);
  absl::StatusOr<net::Listener> lis = net::Listen("127.0.0.1:0");
  if (!lis.ok()) std::abort();
  // The port is read here because the listener is moved into the thread below.
  port_ = lis->Port();
  thread_ = std::thread(
      [this, l = std::move(*lis)]() mutable { serve_result_ = server_->Serve(std::move(l)); });
}

TestServer::~TestServer() { Stop().IgnoreError(); }

absl::Status TestServer::Stop() {
  // The flag means the destructor's call does nothing after an explicit Stop, so the thread is
  // joined once.
  if (!stopped_) {
    stopped_ = true;
    server_->Shutdown();
    thread_.join();
  }
  return serve_result_;
}

}  // namespace kms::rpc::testing
