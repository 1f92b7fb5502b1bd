// A transport server for tests: serves the test Echo service on 127.0.0.1 at a free port from a
// thread of its own, and shuts down and joins that thread when destroyed.
#ifndef KMS_PKG_RPC_TESTING_TEST_SERVER_H_
#define KMS_PKG_RPC_TESTING_TEST_SERVER_H_

#include <cstdint>
#include <memory>
#include <thread>

#include "absl/status/status.h"
#include "pkg/rpc/server.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace kms::rpc::testing {

class TestServer {
 public:
  // Starts serving `impl` (the counting Echo implementation when null) with `options`.
  explicit TestServer(ServerOptions options = {}, rpctest::EchoServer* impl = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  // The default implementation's call count (0 when another implementation was given).
  int calls() const { return echo_.calls(); }
  Server& server() { return *server_; }
  // Shuts down and returns what Serve returned.
  absl::Status Stop();

 private:
  rpctest::CountingEchoServer echo_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  absl::Status serve_result_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace kms::rpc::testing

#endif  // KMS_PKG_RPC_TESTING_TEST_SERVER_H_
