// Errors that carry an HTTP status: a handler returns one to have the router's error handler
// answer with that status. Stateless; any thread.
#ifndef KMS_PKG_HTTP_HTTP_ERROR_H_
#define KMS_PKG_HTTP_HTTP_ERROR_H_

#include <optional>

#include "absl/status/status.h"

namespace kms::http {

// An error that the router's error handler answers with status `code` and the status's standard
// reason phrase, e.g. NewHttpError(405) -> {"message":"Method Not Allowed"}.
absl::Status NewHttpError(int code);

// The status code carried by an error from NewHttpError; nullopt for any other error.
std::optional<int> HttpErrorCode(const absl::Status& err);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_HTTP_ERROR_H_
