// The process's limit on open descriptors, which servers size their default connection limits
// by. Stateless; any thread.
#ifndef KMS_PKG_NET_DESCRIPTOR_LIMIT_H_
#define KMS_PKG_NET_DESCRIPTOR_LIMIT_H_

#include <cstddef>
#include <optional>

namespace kms::net {

// The soft RLIMIT_NOFILE as it is now; nullopt when it cannot be read or is unlimited.
std::optional<std::size_t> DescriptorLimit();

}  // namespace kms::net

#endif  // KMS_PKG_NET_DESCRIPTOR_LIMIT_H_
