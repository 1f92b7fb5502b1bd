// The key service's registration on the project's transport with a constant reply and no
// derivation: the ceiling bench/kms.sh holds the real service against. Same schema, same
// dispatcher, same transport defaults as `kms`, and a pair of the same size, so the two differ
// only by what the real method does per call.
//
//   noop_kms_server [ADDRESS] [EVENT_LOOPS]
//
// ADDRESS defaults to 127.0.0.1:0 (a free port); EVENT_LOOPS 0 (the default) means one per CPU
// the process may run on, as in `kms`. Prints "listening on ADDR" once ready and serves until
// killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/status/status.h"
#include "bench/support/serve.h"
#include "kms/kms_service.h"
#include "pkg/rpc/server.h"

namespace {

// Not a key of any deployment: only its length matters, so replies are as long as real ones.
constexpr char kConstantKey[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kConstantInitVector[] = "101112131415161718191a1b1c1d1e1f";

class ConstantKeys final : public kms::UnimplementedKmsServiceServer {
 public:
  absl::Status GetRecordsMasterKey(const kms::rpc::CallContext& /*ctx*/,
                                   const kms::GetRecordsMasterKeyRequest& /*request*/,
                                   kms::GetRecordsMasterKeyResponse* response) override {
    response->set_key(kConstantKey);
    response->set_initvector(kConstantInitVector);
    return absl::OkStatus();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  int loops = 0;
  if (argc > 2) {
    char* end = nullptr;
    long n = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || n < 0 || n > 1024) {
      std::fprintf(stderr, "noop_kms_server: EVENT_LOOPS must be 0..1024, got %s\n", argv[2]);
      return 2;
    }
    loops = static_cast<int>(n);
  }
  ConstantKeys impl;
  return kms::bench::ListenAndServe(address, loops,
                                    "noop_kms_server: ", [&](kms::rpc::Server& server) {
                                      kms::RegisterKmsServiceServer(server, &impl);
                                    });
}
