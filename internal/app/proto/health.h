// The key server's answers to the standard gRPC health checks: SERVING for the whole server ("")
// and for "kms.KmsService" until the process starts shutting down, NOT_SERVING from then on, and
// 5 NotFound for any other service name.
//
// Threads: Check runs on the transport's loop threads concurrently, SetServing on any thread;
// the state is one atomic flag.
#ifndef KMS_INTERNAL_APP_PROTO_HEALTH_H_
#define KMS_INTERNAL_APP_PROTO_HEALTH_H_

#include <atomic>

#include "absl/status/status.h"
#include "kms/health_service.h"

namespace kms::app::proto {

class Health final : public UnimplementedHealthServer {
 public:
  // Answers Check as the file comment says. Writes no log line.
  absl::Status Check(const rpc::CallContext& ctx,
                     const grpc::health::v1::HealthCheckRequest& request,
                     grpc::health::v1::HealthCheckResponse* response) override;

  // What Check reports for the served names from now on.
  void SetServing(bool serving) { serving_.store(serving, std::memory_order_relaxed); }

 private:
  std::atomic<bool> serving_{true};
};

}  // namespace kms::app::proto

#endif  // KMS_INTERNAL_APP_PROTO_HEALTH_H_
