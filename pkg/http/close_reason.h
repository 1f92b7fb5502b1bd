// Why the endpoint ended a connection on its own, rather than the peer or the protocol (a reply
// with "Connection: close", a refused request) ending it. Each reason has a fixed name beside
// it, used as a metrics label.
#ifndef KMS_PKG_HTTP_CLOSE_REASON_H_
#define KMS_PKG_HTTP_CLOSE_REASON_H_

#include <cstddef>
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
// How many reasons there are: the values 0 to one less.
inline constexpr std::size_t kCloseReasonCount = 6;

// "header_timeout", "body_timeout", "idle_timeout", "write_timeout", "descriptor_pressure",
// "memory_budget"; empty for no reason. Constant, so a caller can build its own tables of the
// names at compile time.
constexpr std::string_view CloseReasonName(CloseReason reason) {
  switch (reason) {
    case CloseReason::kHeaderTimeout:
      return "header_timeout";
    case CloseReason::kBodyTimeout:
      return "body_timeout";
    case CloseReason::kIdleTimeout:
      return "idle_timeout";
    case CloseReason::kWriteTimeout:
      return "write_timeout";
    case CloseReason::kDescriptorPressure:
      return "descriptor_pressure";
    case CloseReason::kMemoryBudget:
      return "memory_budget";
  }
  return {};
}
static_assert(!CloseReasonName(CloseReason{kCloseReasonCount - 1}).empty() &&
                  CloseReasonName(CloseReason{kCloseReasonCount}).empty(),
              "kCloseReasonCount counts the reasons, each with a name");

// Told each connection the endpoint ends on its own, with the reason; any thread.
using CloseObserver = std::function<void(CloseReason reason)>;

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_CLOSE_REASON_H_
