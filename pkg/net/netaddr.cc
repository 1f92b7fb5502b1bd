/*
 * Reads the OS interface list and formats addresses. NetAddrOfInterface walks getifaddrs, keeps
 * the IPv4 and IPv6 entries of the interface named exactly `name` in list order, then picks one by
 * position. ToString turns the stored bytes back into text with inet_ntop.
 */
#include "pkg/net/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/errors/errors.h"

namespace kms::net {

std::string IpAddress::ToString() const {
  // INET6_ADDRSTRLEN fits the longest IPv6 text plus its terminator, so IPv4 text fits as well.
  char buf[INET6_ADDRSTRLEN] = {0};
  // glibc's inet_ntop writes the RFC 5952 form: lower case, the longest run of two or more zero
  // groups as "::", an IPv4-mapped address with its dotted tail.
  if (::inet_ntop(family, bytes.data(), buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

absl::StatusOr<IpAddress> NetAddrOfInterface(std::string_view name, std::optional<int> position) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errors::OpError("getifaddrs", errno);
  // Frees the list on every return path, errors included.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);

  std::vector<IpAddress> addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // The name match is exact and case-sensitive, and entries without an address are skipped.
    if (i->ifa_name == nullptr || name != i->ifa_name || i->ifa_addr == nullptr) continue;
    IpAddress a;
    a.family = i->ifa_addr->sa_family;
    if (a.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (a.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;  // the link-layer entry of the interface
    }
    addresses.push_back(a);
  }
  const std::string n(name);
  if (addresses.empty()) {
    return absl::NotFoundError("no ipv4 found on " + n + " interface");
  }
  // With two addresses, position 1 yields the second and position 2 fails.
  const int at = position.value_or(0);
  // Negative values are tested before the cast, so -1 cannot wrap to a huge size_t and pass the
  // bound check.
  if (at < 0 || static_cast<size_t>(at) >= addresses.size()) {
    return absl::OutOfRangeError("address position " + std::to_string(at) + " out of range on " +
                                 n + " interface");
  }
  return addresses[static_cast<size_t>(at)];
}

}  // namespace kms::net
