// kmsctl's exit statuses, one per kind of outcome, so scripts can tell a refused request from
// an unreachable service. The table in usage.cc and in the README lists the same values.
#ifndef KMS_TOOLS_KMSCTL_EXIT_STATUS_H_
#define KMS_TOOLS_KMSCTL_EXIT_STATUS_H_

#include <ostream>

namespace kms::kmsctl {

enum ExitStatus : int {
  // Success; health: the status is SERVING.
  kExitOk = 0,
  // check-config: the configuration does not load; get, health: a TLS file cannot be read or
  // used; any: standard output cannot be written.
  kExitFailed = 1,
  // Unknown command, bad option or argument.
  kExitUsage = 2,
  // get: the service refused the request (INVALID_ARGUMENT).
  kExitInvalidArgument = 3,
  // get, health: the service was not reached or did not answer in time (UNAVAILABLE,
  // DEADLINE_EXCEEDED).
  kExitUnreachable = 4,
  // get: any other gRPC status, or a reply that is not one well-formed message; health: any
  // status but SERVING, or any other gRPC status (NOT_FOUND, UNIMPLEMENTED, ...).
  kExitRpcError = 5,
};

// Flushes what a command wrote to `out`: `status` when that worked, else kExitFailed with
// "kmsctl: write standard output failed" on `err`.
inline int FinishOutput(std::ostream& out, std::ostream& err, int status) {
  out.flush();
  if (out) return status;
  err << "kmsctl: write standard output failed\n";
  return kExitFailed;
}

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_EXIT_STATUS_H_
