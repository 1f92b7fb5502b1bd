/*
 * Estimates the loops' heap footprint, keeps its peak since the last trim, and after trimming
 * restarts that peak from the current footprint.
 */
#include "pkg/rpc/heap_trimmer.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kms::rpc::internal {

void HeapTrimmer::Observe(size_t budget_bytes, size_t connections) {
  // For example, 1 MiB budgeted with 16 open connections counts as 2 MiB.
  now_ = budget_bytes + connections * kConnectionFootprint;
  peak_ = std::max(peak_, now_);
}

void HeapTrimmer::Trim(Clock::time_point now) {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  // Restarting the peak here keeps Pending false until another kTrimAfter is freed below a new
  // high.
  peak_ = now_;
  next_allowed_ = now + kMinInterval;
}

}  // namespace kms::rpc::internal
