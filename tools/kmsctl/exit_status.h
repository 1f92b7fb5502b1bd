// kmsctl's exit statuses, one per kind of outcome, so scripts can tell a refused request from
// an unreachable service. The table in usage.cc and in the README lists the same values.
#ifndef KMS_TOOLS_KMSCTL_EXIT_STATUS_H_
#define KMS_TOOLS_KMSCTL_EXIT_STATUS_H_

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

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_EXIT_STATUS_H_
