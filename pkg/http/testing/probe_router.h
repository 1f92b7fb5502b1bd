// Test support: a router shaped like a small service endpoint, for tests of the framework that
// need routes to answer: GET /ping answers 204, GET /service-info a JSON document, other methods
// on those paths 405, unknown paths a JSON 404, and a thrown exception a JSON 500 (through the
// panic-recovery middleware). Tests may add routes of their own before handling requests.
//
// Immutable once built; Handle may run on any number of threads.
#ifndef KMS_PKG_HTTP_TESTING_PROBE_ROUTER_H_
#define KMS_PKG_HTTP_TESTING_PROBE_ROUTER_H_

#include <string_view>

#include "pkg/http/router.h"

namespace kms::http::testing {

// The body of GET /service-info.
inline constexpr std::string_view kInfoBody =
    "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},\"rawVersion\":\"1.2."
    "3\"}"
    "\n";
// The body of the reply to a path without a route.
inline constexpr std::string_view kNotFoundBody =
    "{\"code\":404,\"message\":\"Method not found\"}\n";
// The body of the reply to a handler that threw.
inline constexpr std::string_view kInternalErrorBody =
    "{\"code\":500,\"message\":\"Internal Server Error\"}\n";
// The body of the router's own 405 reply.
inline constexpr std::string_view kNotAllowedBody = "{\"message\":\"Method Not Allowed\"}\n";

// The router described above.
Router ProbeRouter();

}  // namespace kms::http::testing

#endif  // KMS_PKG_HTTP_TESTING_PROBE_ROUTER_H_
