// Why the endpoint ended a connection on its own, rather than the peer or the protocol (a reply
// with "Connection: close", a refused request) ending it. Each reason has a fixed name, used as
// a metrics label.
#ifndef KMS_PKG_HTTP_CLOSE_REASON_H_
#define KMS_PKG_HTTP_CLOSE_REASON_H_

#include <functional>
#include <string_view>

namespace kms::http {

enum class CloseReason {
  kHeaderTimeout,       // a request's header section (or a new connection's first) did not come
  kBodyTimeout,         // a request body stopped arriving
  kIdleTimeout,         // a kept connection sent no next request
  kWriteTimeout,        // the peer did not take a reply
  kDescriptorPressure,  // descriptors ran short; it had done nothing for longest
  kMemoryBudget,        // request memory ran short; it held the most
};

// "header_timeout", "body_timeout", "idle_timeout", "write_timeout", "descriptor_pressure",
// "memory_budget".
std::string_view CloseReasonName(CloseReason reason);

// Told each connection the endpoint ends on its own, with the reason's name; any thread.
using CloseObserver = std::function<void(std::string_view reason)>;

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_CLOSE_REASON_H_
