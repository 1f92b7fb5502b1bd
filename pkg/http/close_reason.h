// Why the endpoint ended a connection on its own, rather than the peer or the protocol (a reply
// with "Connection: close", a refused request) ending it. Each reason has a fixed name beside
// it, used as a metrics label.
#ifndef KMS_PKG_HTTP_CLOSE_REASON_H_
#define KMS_PKG_HTTP_CLOSE_REASON_H_

#include <array>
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
// The reasons' names, by value; constant, so a caller can build its own tables at compile time.
inline constexpr std::array<std::string_view, 6> kCloseReasonNames = {
    "header_timeout", "body_timeout",        "idle_timeout",
    "write_timeout",  "descriptor_pressure", "memory_budget"};
static_assert(kCloseReasonNames.size() == static_cast<std::size_t>(CloseReason::kMemoryBudget) + 1,
              "a name for every reason (kMemoryBudget stays last)");

// The name of `reason`; empty for a value that is no reason.
constexpr std::string_view CloseReasonName(CloseReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  return i < kCloseReasonNames.size() ? kCloseReasonNames[i] : std::string_view();
}

// Told each connection the endpoint ends on its own, with the reason; any thread.
using CloseObserver = std::function<void(CloseReason reason)>;

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_CLOSE_REASON_H_
