/*
 * Maps each CloseReason to its metrics label with a switch.
 */
#include "pkg/http/close_reason.h"

namespace kms::http {

std::string_view CloseReasonName(CloseReason reason) {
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
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

}  // namespace kms::http
