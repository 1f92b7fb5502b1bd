// The main loop of the benchmark servers (noop_kms_server, rpc_bench_server): the project's
// transport serving what the caller registers, until killed. Header-only, like the rest of
// bench/support; the programs that include it link kms_rpc.
#ifndef KMS_BENCH_SUPPORT_SERVE_H_
#define KMS_BENCH_SUPPORT_SERVE_H_

#include <cstdio>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/net/listener.h"
#include "pkg/rpc/server.h"

namespace kms::bench {

// Listens on `address`, lets `register_services` add its services to a server of `loops` event
// loops (0: one per CPU the process may run on), prints "listening on ADDR" once ready and
// serves. Returns 1 when listening or serving fails, after printing why, behind `prefix`, on
// standard error.
template <typename Register>
int ListenAndServe(const std::string& address, int loops, const char* prefix,
                   Register register_services) {
  absl::StatusOr<net::Listener> lis = net::Listen(address);
  if (!lis.ok()) {
    std::fprintf(stderr, "%s%s\n", prefix, std::string(lis.status().message()).c_str());
    return 1;
  }
  rpc::Server server(rpc::ServerOptions{.event_loops = loops});
  register_services(server);
  std::printf("listening on %s\n", lis->Addr().c_str());
  std::fflush(stdout);
  absl::Status s = server.Serve(std::move(*lis));
  std::fprintf(stderr, "%s%s\n", prefix, std::string(s.message()).c_str());
  return 1;
}

}  // namespace kms::bench

#endif  // KMS_BENCH_SUPPORT_SERVE_H_
