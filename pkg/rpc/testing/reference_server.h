// A grpc++ server of the test Echo service, answering exactly as the transport's test
// implementation does; tests send the same requests to both and compare the replies, so the
// transport's choices where the protocol leaves room are checked against grpc++'s.
//
// Runs grpc++'s own threads; Start and the destructor are called from the test thread.
#ifndef KMS_PKG_RPC_TESTING_REFERENCE_SERVER_H_
#define KMS_PKG_RPC_TESTING_REFERENCE_SERVER_H_

#include <cstdint>
#include <memory>

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace kms::rpc::testing {

class ReferenceServer {
 public:
  // Starts serving plain gRPC on 127.0.0.1 at a free port.
  ReferenceServer();
  // Shuts the server down at once.
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // The bound port.
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace kms::rpc::testing

#endif  // KMS_PKG_RPC_TESTING_REFERENCE_SERVER_H_
