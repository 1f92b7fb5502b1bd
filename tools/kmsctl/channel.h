// The gRPC channel kmsctl's calls travel on: plain, or (mutual) TLS with the files checked
// before connecting, and the pieces every call shares (its deadline, the status names and
// which codes mean the service was not reached). One channel per command run, on the calling
// thread.
#ifndef KMS_TOOLS_KMSCTL_CHANNEL_H_
#define KMS_TOOLS_KMSCTL_CHANNEL_H_

#include <memory>
#include <ostream>
#include <string>

#include "absl/status/statusor.h"
#include "grpcpp/grpcpp.h"
#include "tools/kmsctl/command_line.h"

namespace kms::kmsctl {

// A channel to `options.address`, with TLS when options.UseTls(). Reads and checks the TLS
// files first (tls_files.h); errors name the file: "read ca file: open PATH: ...", "check key
// file: PATH: ...". Sends nothing. gRPC's own log lines are dropped unless GRPC_VERBOSITY is
// set: they repeat what the call's status says.
absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(const ConnectionOptions& options);

// NewChannel, with a failure written to `err` ("kmsctl: " and why): null then.
std::shared_ptr<grpc::Channel> OpenChannel(const ConnectionOptions& options, std::ostream& err);

// Sets the call's deadline to now plus options.timeout.
void SetDeadline(const ConnectionOptions& options, grpc::ClientContext& context);

// "INVALID_ARGUMENT", "UNAVAILABLE", ...
std::string StatusName(grpc::StatusCode code);

// True for the codes that mean the service was not reached or did not answer in time
// (UNAVAILABLE, DEADLINE_EXCEEDED).
bool IsUnreachable(grpc::StatusCode code);

// Writes a failed call's status to `err`: "kmsctl: ", its name, ": " and its message, escaped
// because it comes from the network and must not drive the terminal.
void PrintCallError(const grpc::Status& status, std::ostream& err);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_CHANNEL_H_
