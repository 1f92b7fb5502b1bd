/*
 * Answers health checks from one atomic flag: an empty name and the key service's registered name
 * get the flag's state, and any other name gets NotFound.
 */
#include "internal/app/proto/health.h"

#include "kms/kms_service.h"

namespace kms::app::proto {

using grpc::health::v1::HealthCheckResponse;

absl::Status Health::Check(const rpc::CallContext& /*ctx*/,
                           const grpc::health::v1::HealthCheckRequest& request,
                           HealthCheckResponse* response) {
  const std::string& service = request.service();
  if (!service.empty() && service != kKmsServiceDesc.service_name) {
    return absl::NotFoundError("unknown service");
  }
  // Relaxed ordering is enough because no other data is published together with the flag.
  response->set_status(serving_.load(std::memory_order_relaxed) ? HealthCheckResponse::SERVING
                                                                : HealthCheckResponse::NOT_SERVING);
  return absl::OkStatus();
}

}  // namespace kms::app::proto
