/*
 * Reads the soft open-file limit with getrlimit and maps both failure and RLIM_INFINITY to
 * nullopt.
 */
#include "pkg/net/descriptor_limit.h"

#include <sys/resource.h>

namespace kms::net {

std::optional<std::size_t> DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace kms::net
