// The transport alone, serving the test Echo service, as the load target of bench/rpc.sh:
//   rpc_bench_server [ADDRESS] [EVENT_LOOPS]
// prints "listening on ADDR" once ready and serves until killed.
#include <cstdlib>
#include <string>

#include "bench/support/serve.h"
#include "pkg/rpc/server.h"
#include "pkg/rpc/testing/testdata/echo_service.h"

namespace {

class Echo final : public rpctest::UnimplementedEchoServer {
 public:
  absl::Status Say(const kms::rpc::CallContext&, const rpctest::EchoRequest& request,
                   rpctest::EchoResponse* response) override {
    response->set_text(request.text());
    return absl::OkStatus();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  int loops = argc > 2 ? std::atoi(argv[2]) : 0;
  Echo echo;
  return kms::bench::ListenAndServe(address, loops, "", [&](kms::rpc::Server& server) {
    rpctest::RegisterEchoServer(server, &echo);
  });
}
