// Test support: registers services straight into a method table, for tests that drive a call or
// an HTTP/2 session without a server, and a fixture whose table serves Echo. One test thread
// owns them.
#ifndef KMS_PKG_RPC_TESTING_TEST_REGISTRAR_H_
#define KMS_PKG_RPC_TESTING_TEST_REGISTRAR_H_

#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/server_options.h"
#include "pkg/rpc/service.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace kms::rpc::testing {

class TableRegistrar final : public ServiceRegistrar {
 public:
  // `table` must outlive the registrar.
  explicit TableRegistrar(internal::MethodTable& table) : table_(table) {}
  // The first registration error, or OK.
  const absl::Status& status() const { return status_; }

 private:
  void AddService(std::string_view name, std::vector<BoundMethod> methods) override {
    absl::Status s = table_.Add(name, std::move(methods));
    if (status_.ok()) status_ = s;
  }

  internal::MethodTable& table_;
  absl::Status status_;
};

// A fixture with default server options and a method table serving the counting Echo
// implementation.
class EchoTableTest : public ::testing::Test {
 protected:
  EchoTableTest() {
    TableRegistrar registrar(table_);
    rpctest::RegisterEchoServer(registrar, &echo_);
    EXPECT_TRUE(registrar.status().ok()) << registrar.status();
  }

  ServerOptions options_;
  internal::MethodTable table_;
  rpctest::CountingEchoServer echo_;
};

}  // namespace kms::rpc::testing

#endif  // KMS_PKG_RPC_TESTING_TEST_REGISTRAR_H_
