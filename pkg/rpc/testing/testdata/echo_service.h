// The server skeleton of the test-only Echo service for the project's transport: the service
// interface, its Unimplemented default and the registration record that binds its method, in
// the same shape as the key service's skeleton. The shared Echo behaviour
// (EchoReply) is used by this skeleton's test implementation and by the grpc++ reference server,
// so both answer every request identically.
//
// Stateless; implementations are called from every event loop at once.
#ifndef KMS_PKG_RPC_TESTING_TESTDATA_ECHO_SERVICE_H_
#define KMS_PKG_RPC_TESTING_TESTDATA_ECHO_SERVICE_H_

#include <atomic>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/rpc/service.h"
#include "pkg/rpc/testing/testdata/echo.pb.h"

namespace rpctest {

// The Echo service as its implementations provide it.
class EchoServer : public kms::rpc::Service {
 public:  // Answers one call; `response` is sent only when the returned status is OK.
  virtual absl::Status Say(const kms::rpc::CallContext& ctx, const EchoRequest& request,
                           EchoResponse* response) = 0;
};

// The default implementation: every method answers 12 Unimplemented.
class UnimplementedEchoServer : public EchoServer {
 public:
  absl::Status Say(const kms::rpc::CallContext& ctx, const EchoRequest& request,
                   EchoResponse* response) override;
};

// Registers `impl` (which must outlive `registrar`) as the Echo service.
void RegisterEchoServer(kms::rpc::ServiceRegistrar& registrar, EchoServer* impl);

// The path of the Echo service's method.
inline constexpr char kSayPath[] = "/rpctest.Echo/Say";

// A serialized Say request carrying `text` (a test frames it for the wire).
std::string SayRequest(std::string_view text);

// The registration record of the Echo service.
const kms::rpc::ServiceDesc<EchoServer>& EchoServiceDesc();

// What every Echo server answers: `request.fail_code` != 0 fails with that code and
// `fail_message`; otherwise text and payload are echoed (payload replaced by `response_size`
// bytes when positive) together with the method path and whether a deadline was set.
absl::Status EchoReply(const EchoRequest& request, std::string_view method, bool has_deadline,
                       EchoResponse* response);

// The test implementation: EchoReply, counting the calls that reached it.
class CountingEchoServer : public UnimplementedEchoServer {
 public:
  absl::Status Say(const kms::rpc::CallContext& ctx, const EchoRequest& request,
                   EchoResponse* response) override;
  // Calls that reached the implementation so far.
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
};

}  // namespace rpctest

#endif  // KMS_PKG_RPC_TESTING_TESTDATA_ECHO_SERVICE_H_
