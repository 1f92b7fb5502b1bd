/*
 * Runs one gRPC health Check over the channel OpenChannel builds, with the shared deadline, and
 * prints the serving status name. Failed calls go to PrintCallError and map to exit statuses. Only
 * SERVING exits 0.
 */
#include "tools/kmsctl/health_command.h"

#include <memory>
#include <string>

#include "grpcpp/grpcpp.h"
#include "kms/health.grpc.pb.h"
#include "tools/kmsctl/channel.h"
#include "tools/kmsctl/exit_status.h"

namespace kms::kmsctl {
namespace {

using ::grpc::health::v1::HealthCheckResponse;

// The status's name; a number the schema does not know is shown as such.
std::string ServingStatusName(HealthCheckResponse::ServingStatus status) {
  // ServingStatus_Name gives an empty name for a number outside the enum, so the number itself is
  // printed instead.
  const std::string& name = HealthCheckResponse::ServingStatus_Name(status);
  if (!name.empty()) return name;
  return "unknown serving status " + std::to_string(static_cast<int>(status));
}

}  // namespace

int RunHealth(const HealthOptions& options, std::ostream& out, std::ostream& err) {
  const std::shared_ptr<grpc::Channel> channel = OpenChannel(options, err);
  if (channel == nullptr) return kExitFailed;
  grpc::ClientContext context;
  SetDeadline(options, context);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(options.service);
  HealthCheckResponse response;
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  if (!status.ok()) {
    PrintCallError(status, err);
    // A status that IsUnreachable accepts exits 4; every other failed status exits 5, as in
    // exit_status.h.
    return IsUnreachable(status.error_code()) ? kExitUnreachable : kExitRpcError;
  }
  out << ServingStatusName(response.status()) << "\n";
  // The name is printed whatever the status, and anything but SERVING still exits with
  // kExitRpcError.
  return FinishOutput(out, err,
                      response.status() == HealthCheckResponse::SERVING ? kExitOk : kExitRpcError);
}

}  // namespace kms::kmsctl
