/*
 * Formats the duration by handing it to the shared Go-duration formatter in its shortest style.
 */
#include "pkg/consul/duration_text.h"

#include "pkg/timefmt/go_duration.h"

namespace kms::consul {

std::string DurationText(std::chrono::nanoseconds d) {
  return timefmt::GoDurationText(d, timefmt::GoDurationStyle::kShortest);
}

}  // namespace kms::consul
