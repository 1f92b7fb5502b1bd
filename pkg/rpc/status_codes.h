// gRPC's status codes, the one table of them: the numbers 0 to 16 (which absl::StatusCode
// shares) and the name each has in gRPC's documentation and in metrics labels ("OK",
// "Canceled", "InvalidArgument", ...). Compile-time data; any thread.
#ifndef KMS_PKG_RPC_STATUS_CODES_H_
#define KMS_PKG_RPC_STATUS_CODES_H_

#include <array>
#include <string_view>

namespace kms::rpc {

// The names of the status codes, by number.
inline constexpr std::array<std::string_view, 17> kStatusCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// How many status codes there are; numbers from 0 to one less are codes.
inline constexpr int kStatusCodeCount = static_cast<int>(kStatusCodeNames.size());

// The code a number outside the table stands for, as clients read it: 2, Unknown.
inline constexpr int kUnknownStatusCode = 2;

// `code`, or kUnknownStatusCode when it is no status code.
constexpr int KnownStatusCode(int code) {
  return code >= 0 && code < kStatusCodeCount ? code : kUnknownStatusCode;
}

// The name of `code` ("Unknown" for a number that is no status code).
constexpr std::string_view StatusCodeName(int code) {
  return kStatusCodeNames[static_cast<size_t>(KnownStatusCode(code))];
}

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_STATUS_CODES_H_
