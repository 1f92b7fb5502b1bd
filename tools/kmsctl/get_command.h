// `kmsctl get`: one GetRecordsMasterKey call over a fresh channel, plain or (mutual) TLS, and
// the printed pair. Runs on the calling thread and blocks until the call ends or its deadline
// passes.
#ifndef KMS_TOOLS_KMSCTL_GET_COMMAND_H_
#define KMS_TOOLS_KMSCTL_GET_COMMAND_H_

#include <ostream>

#include "tools/kmsctl/command_line.h"

namespace kms::kmsctl {

// Calls the service as `options` say. Writes the pair to `out` ("Key: <hex>" and
// "InitVector: <hex>" lines, or one JSON object) or the failure to `err` ("kmsctl: " and the
// gRPC status name and message, the TLS file that could not be read or used, or why the reply
// is invalid). Checks the TLS files before connecting, and prints a pair only when the reply is
// exactly one message holding two 32-character lowercase hexadecimal values. Returns the exit
// status (exit_status.h).
int RunGet(const GetOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_GET_COMMAND_H_
