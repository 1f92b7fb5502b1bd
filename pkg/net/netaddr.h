// The address of a named network interface, as the operating system lists it (getifaddrs).
// Stateless; safe from any thread.
#ifndef KMS_PKG_NET_NETADDR_H_
#define KMS_PKG_NET_NETADDR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kms::net {

// An IPv4 or IPv6 address.
struct IpAddress {
  int family = 0;                   // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // network order; the first 4 for IPv4
  // Dotted decimal for IPv4; RFC 5952 short form for IPv6 ("fe80::1", no zone).
  std::string ToString() const;
};

// The address at `position` (counted from 0; the first when absent) among the IPv4 and IPv6
// addresses of the first interface named exactly `name`, in the order the OS reports them. The
// family is not looked at: an interface whose first address is IPv6 yields it. Errors: "no ipv4
// found on <name> interface" when no interface has the name or it has no address; "address
// position <n> out of range on <name> interface"; the OS error when the list is unavailable.
absl::StatusOr<IpAddress> NetAddrOfInterface(std::string_view name,
                                             std::optional<int> position = std::nullopt);

}  // namespace kms::net

#endif  // KMS_PKG_NET_NETADDR_H_
