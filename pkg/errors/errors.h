// Error values of the service: every failure is an absl::Status whose message reads as a
// chain of short lowercase phrases ending in the cause ("init grpc server: load tls creds:
// read ca file: open ca.pem: no such file or directory"). Stateless; safe from any thread.
#ifndef KMS_PKG_ERRORS_ERRORS_H_
#define KMS_PKG_ERRORS_ERRORS_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace kms::errors {

// Returns `cause` with its message prefixed by "phrase: ", keeping its code.
// An OK status is returned unchanged.
absl::Status Wrap(const absl::Status& cause, std::string_view phrase);

// The operating system's message for `err` as Go prints it: strerror text with a lowercase
// first letter, e.g. "no such file or directory".
std::string ErrnoText(int err);

// An error naming an operation on a path, e.g. "open /etc/x.yaml: permission denied".
absl::Status PathError(std::string_view op, std::string_view path, int err);

// An error naming an operation alone, e.g. "listen tcp: address already in use".
absl::Status OpError(std::string_view op, int err);

}  // namespace kms::errors

#endif  // KMS_PKG_ERRORS_ERRORS_H_
