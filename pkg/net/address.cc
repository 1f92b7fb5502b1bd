/*
 * Parses and prints network addresses. SplitHostPort checks brackets and colons by position
 * against the last colon, and SplitHostOptionalPort falls back on it. BracketHost and JoinHostPort
 * build the joined form back. ParsePort reads digits itself before asking the services database.
 * The formatting helpers turn getaddrinfo codes and socket addresses into the shared texts. Split
 * results are views into the caller's text, so that text must outlive them.
 */
#include "pkg/net/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>

#include "fmt/format.h"
#include "pkg/errors/errors.h"

namespace kms::net {
namespace {

// Every split and port failure reads "address X: WHY" with the InvalidArgument code.
absl::Status AddrError(std::string_view address, std::string_view why) {
  return absl::InvalidArgumentError(fmt::format("address {}: {}", address, why));
}

}  // namespace

absl::StatusOr<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port. An address without one fails here, so front() below never
  // sees an empty view. An empty port, as in "host:", is kept.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddrError(address, kMissingPort);
  HostPort hp;
  size_t host_begin = 0, after_host = 0;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return AddrError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddrError(address, kMissingPort);
    // The port colon must follow ']' directly. In "[::1]x:1" the next character is 'x', which is a
    // missing port. In "[::1]::1" it is a colon that is not the last one, which is too many
    // colons.
    if (close + 1 != colon) {
      return AddrError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    // For "[::1]:514", close is 4 and the host is the three characters between the brackets,
    // "::1".
    hp.host = address.substr(1, close - 1);
    host_begin = 1;
    after_host = close + 1;
  } else {
    hp.host = address.substr(0, colon);
    // An unbracketed host holding a colon, as in "::1:9090", cannot be told apart from its port
    // and is refused.
    if (hp.host.find(':') != std::string_view::npos) return AddrError(address, kTooManyColons);
  }
  // The searches start past the opening bracket and past ']', so only stray brackets are found.
  // With no brackets both start at 0, which rejects "a[b:80" and "a]b:80".
  if (address.find('[', host_begin) != std::string_view::npos) {
    return AddrError(address, "unexpected '[' in address");
  }
  if (address.find(']', after_host) != std::string_view::npos) {
    return AddrError(address, "unexpected ']' in address");
  }
  hp.port = address.substr(colon + 1);
  return hp;
}

HostPort SplitHostOptionalPort(std::string_view address) {
  // A valid split wins, so "[::1]:8500" keeps its port. Only failed splits reach the cases below.
  if (absl::StatusOr<HostPort> hp = SplitHostPort(address); hp.ok()) return *hp;
  // "[::1]" fails for a missing port and is unbracketed here. A bare "::1", "localhost" or ""
  // becomes the whole host.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return HostPort{address.substr(1, address.size() - 2), {}};
  }
  return HostPort{address, {}};
}

std::string BracketHost(std::string_view host) {
  // The colon test runs first, so an empty host never reaches front().
  if (host.find(':') != std::string_view::npos && host.front() != '[') {
    return fmt::format("[{}]", host);
  }
  return std::string(host);
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  return fmt::format("{}:{}", BracketHost(host), port);
}

absl::StatusOr<uint16_t> ParsePort(std::string_view port, std::string_view network,
                                   bool empty_is_zero) {
  if (port.empty()) {
    if (empty_is_zero) return 0;
    return AddrError(port, "invalid port");
  }
  // A signed number ("-1", as a negative configured port prints) is out of range, not a service
  // name to look up.
  if ((port.front() == '+' || port.front() == '-') && port.size() > 1 &&
      port.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    return AddrError(port, "invalid port");
  }
  // Only digits remain here. The loop fails as soon as the value passes 65535, so a long digit run
  // cannot overflow the 32-bit sum: the largest value ever formed is 655359.
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    // A long run of digits is simply out of range.
    uint32_t n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) return AddrError(port, "invalid port");
    }
    return static_cast<uint16_t>(n);
  }
  // The services database would stop at a NUL byte and find some other name.
  if (port.find('\0') != std::string_view::npos) return AddrError(port, "invalid port");
  // getservbyname_r takes NUL-terminated strings, hence the copies.
  const std::string name(port), proto(network);
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  // A non-zero return or a null result both count as an unknown name.
  if (::getservbyname_r(name.c_str(), proto.c_str(), &entry, buf, sizeof(buf), &found) != 0 ||
      found == nullptr) {
    return absl::NotFoundError(fmt::format("lookup {}/{}: unknown port", network, port));
  }
  // s_port holds the port in network order inside an int. Narrowing it to 16 bits and applying
  // ntohs gives the host value, for example 80 for "http".
  return ntohs(static_cast<uint16_t>(found->s_port));
}

bool IsWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

std::string LookupErrorText(std::string_view host, int gai_error, int err) {
  std::string cause;
  switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    // EAI_NODATA is not defined everywhere; where it is, it reads like EAI_NONAME.
    case EAI_NODATA:
#endif
      cause = "no such host";
      break;
    case EAI_AGAIN:
      cause = "temporary failure in name resolution";
      break;
    case EAI_SYSTEM:
      // For EAI_SYSTEM the cause is in errno, which the caller captured as err.
      cause = errors::ErrnoText(err);
      break;
    default:
      cause = ::gai_strerror(gai_error);
      if (!cause.empty()) {
        // The first letter is lowered so the system's text reads on after "lookup HOST: ".
        cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
      }
  }
  return fmt::format("lookup {}: {}", host, cause);
}

std::string FormatAddress(const sockaddr* addr) {
  // Zeroed so that a failed inet_ntop leaves an empty host.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(sin->sin_port));
  }
  if (addr->sa_family != AF_INET6) return "?";
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr);
  ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
  std::string host = buf;
  // A non-zero scope is shown by interface name where the system knows one, otherwise by number,
  // for example "[fe80::1%7]:80".
  if (sin6->sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE] = {};
    host += '%';
    host += ::if_indextoname(sin6->sin6_scope_id, ifname) != nullptr
                ? std::string(ifname)
                : std::to_string(sin6->sin6_scope_id);
  }
  return fmt::format("[{}]:{}", host, ntohs(sin6->sin6_port));
}

uint16_t PortOf(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  }
  if (addr->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  return 0;
}

}  // namespace kms::net
