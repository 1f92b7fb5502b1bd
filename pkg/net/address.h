// Network address text: splitting "host:port", reading ports, naming lookup failures and
// printing socket addresses, with the texts every server and client of the process shares
// ("address X: missing port in address", "lookup h: no such host", "[::1]:9090").
// Stateless; safe from any thread.
#ifndef KMS_PKG_NET_ADDRESS_H_
#define KMS_PKG_NET_ADDRESS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kms::net {

// The two halves of "host:port"; views into the text that was split.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port", "[v6addr]:port" or ":port". Fails with "address ADDR: WHY", WHY being
// "missing port in address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address" or "unexpected ']' in address".
absl::StatusOr<HostPort> SplitHostPort(std::string_view address);

// Splits an address whose port may be left out, as a client takes the address of a server it
// has a default port for: what SplitHostPort accepts, else the whole text as the host, without
// its brackets ("host", "[v6addr]", or a bare IPv6 address such as "::1", which cannot carry a
// port). The port is empty when none is given.
HostPort SplitHostOptionalPort(std::string_view address);

// `host` as it stands before ":port" or in a URL: an IPv6 address in brackets ("::1" gives
// "[::1]") unless it already has them; any other host unchanged.
std::string BracketHost(std::string_view host);

// Joins a host and a port as "host:port", the host bracketed as BracketHost does ("::" gives
// "[::]:9090").
std::string JoinHostPort(std::string_view host, int64_t port);

// Reads a port: decimal digits up to 65535, or a service name of `network` ("tcp", "udp") from
// the services database. An empty port is 0 when `empty_is_zero`, else invalid; a signed number
// ("-1") is invalid. Fails with "address PORT: invalid port" or "lookup NETWORK/PORT: unknown
// port".
absl::StatusOr<uint16_t> ParsePort(std::string_view port, std::string_view network,
                                   bool empty_is_zero);

// True for the hosts that mean every local address: "", "0.0.0.0" and "::".
bool IsWildcardHost(std::string_view host);

// "lookup HOST: CAUSE" for a failed getaddrinfo (`gai_error`; `err` is errno for EAI_SYSTEM),
// with CAUSE "no such host", "temporary failure in name resolution" or the system's text.
std::string LookupErrorText(std::string_view host, int gai_error, int err);

// "1.2.3.4:80" or "[::1]:80" (with "%zone" for a scoped IPv6 address); "?" for another family.
std::string FormatAddress(const sockaddr* addr);

// The port of an IPv4 or IPv6 socket address, host byte order; 0 for another family.
uint16_t PortOf(const sockaddr* addr);

}  // namespace kms::net

#endif  // KMS_PKG_NET_ADDRESS_H_
