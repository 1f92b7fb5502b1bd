// Which route answered a request, as the router tells its reply observer: the route's place among
// the router's routing paths, in the order they were first added (Router::Paths), so an
// observer can keep its counters in an array and never compare a path per request.
#ifndef KMS_PKG_HTTP_ROUTE_ID_H_
#define KMS_PKG_HTTP_ROUTE_ID_H_

#include <cstddef>
#include <limits>

namespace kms::http {

using RouteId = std::size_t;

// No route has the request's path.
inline constexpr RouteId kNoRoute = std::numeric_limits<RouteId>::max();

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_ROUTE_ID_H_
