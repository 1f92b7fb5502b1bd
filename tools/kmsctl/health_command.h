// `kmsctl health`: one grpc.health.v1.Health/Check call over a fresh channel, plain or (mutual)
// TLS, and the serving status it reports. Runs on the calling thread and blocks until the call
// ends or its deadline passes.
#ifndef KMS_TOOLS_KMSCTL_HEALTH_COMMAND_H_
#define KMS_TOOLS_KMSCTL_HEALTH_COMMAND_H_

#include <ostream>

#include "tools/kmsctl/command_line.h"

namespace kms::kmsctl {

// Asks the service about `options.service`. Writes the serving status's name as one line to
// `out` when the call succeeds ("SERVING", "NOT_SERVING", ...), or the failure to `err`
// ("kmsctl: " and the gRPC status name and message, or the TLS file that could not be read or
// used). Returns kExitOk only for SERVING; kExitUnreachable when the service was not reached in
// time; kExitRpcError for any other status or gRPC error; kExitFailed for a TLS file or an
// unwritable standard output (exit_status.h).
int RunHealth(const HealthOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_HEALTH_COMMAND_H_
