#include "tools/kmsctl/health_command.h"

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "grpcpp/grpcpp.h"
#include "kms/health.grpc.pb.h"
#include "pkg/text/quote.h"
#include "tools/kmsctl/channel.h"
#include "tools/kmsctl/exit_status.h"

namespace kms::kmsctl {
namespace {

using ::grpc::health::v1::HealthCheckResponse;

// The status's name; a number the schema does not know is shown as such.
std::string ServingStatusName(HealthCheckResponse::ServingStatus status) {
  const std::string& name = HealthCheckResponse::ServingStatus_Name(status);
  if (!name.empty()) return name;
  return "unknown serving status " + std::to_string(static_cast<int>(status));
}

}  // namespace

int RunHealth(const HealthOptions& options, std::ostream& out, std::ostream& err) {
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = NewChannel(options);
  if (!channel.ok()) {
    err << "kmsctl: " << channel.status().message() << "\n";
    return kExitFailed;
  }
  grpc::ClientContext context;
  SetDeadline(options, context);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(options.service);
  HealthCheckResponse response;
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(*channel)->Check(&context, request, &response);
  if (!status.ok()) {
    // The message comes from the network: escaped so it cannot drive the terminal.
    err << "kmsctl: " << StatusName(status.error_code()) << ": "
        << text::Escape(status.error_message()) << "\n";
    return IsUnreachable(status.error_code()) ? kExitUnreachable : kExitRpcError;
  }
  out << ServingStatusName(response.status()) << "\n";
  out.flush();
  if (!out) {
    err << "kmsctl: write standard output failed\n";
    return kExitFailed;
  }
  return response.status() == HealthCheckResponse::SERVING ? kExitOk : kExitRpcError;
}

}  // namespace kms::kmsctl
