/*
 * Opens TCP listening sockets the way Go's net.Listen does. Listen splits "host:port" with
 * SplitHostPort, turns the port text into a number with ParsePort and picks one socket address
 * with Resolve. It then creates, configures, binds and listens on a non-blocking socket and asks
 * the kernel which address it got. Every failure becomes an absl::UnknownError whose text starts
 * "listen tcp", built by ListenError, AddrError, SysError or LookupErrorText. A Listener owns the
 * resulting descriptor and closes it at most once; a move leaves the source holding -1.
 */
#include "pkg/rpc/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "fmt/format.h"
#include "pkg/errors/errors.h"

namespace kms::rpc {
namespace {

// Pending connections the kernel may queue; it caps this at net.core.somaxconn.
constexpr int kBacklog = 4096;

absl::Status ListenError(std::string_view detail) {
  return absl::UnknownError(fmt::format("listen tcp: {}", detail));
}

absl::Status AddrError(std::string_view addr, std::string_view what) {
  return ListenError(fmt::format("address {}: {}", addr, what));
}

// Go's net.SplitHostPort.
absl::Status SplitHostPort(std::string_view hostport, std::string_view* host,
                           std::string_view* port) {
  // The last colon separates the port, so a bracketed IPv6 literal's own colons are skipped;
  // "[::1]:9090" gives colon 5.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddrError(hostport, "missing port in address");
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    // For "[::1]:80:90" the bracket ends at 4 while the last colon is at 8; the character after
    // ']' is ':', so too many colons; for "[::1]9090" it is '9', so the port is missing.
    if (end + 1 != colon) {
      return AddrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                          : "missing port in address");
    }
    *host = hostport.substr(1, end - 1);
    if (host->find('[') != std::string_view::npos || host->find(']') != std::string_view::npos) {
      return AddrError(hostport, "unexpected '[' in address");
    }
  } else {
    *host = hostport.substr(0, colon);
    // Without brackets any colon left in the host means an unbracketed IPv6 address or extra
    // colons, as in "a:b:80".
    if (host->find(':') != std::string_view::npos) {
      return AddrError(hostport, "too many colons in address");
    }
    if (host->find('[') != std::string_view::npos) {
      return AddrError(hostport, "unexpected '[' in address");
    }
    if (host->find(']') != std::string_view::npos) {
      return AddrError(hostport, "unexpected ']' in address");
    }
  }
  *port = hostport.substr(colon + 1);
  return absl::OkStatus();
}

absl::StatusOr<uint16_t> ParsePort(std::string_view port) {
  // An empty port means port 0, which lets the kernel pick a free one.
  if (port.empty()) return 0;
  bool numeric = true;
  for (char c : port) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
  if (numeric) {
    // Like Go, a long run of digits is simply out of range.
    uint32_t n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      // Checking after every digit stops both out-of-range ports and uint32 overflow: for "70000"
      // n becomes 7, 70, 700, 7000, then 70000 and fails.
      if (n > 65535) return AddrError(port, "invalid port");
    }
    return static_cast<uint16_t>(n);
  }
  std::string name(port);
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  // Anything not all digits is looked up as a TCP service name in the system services database.
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof(buf), &found) != 0 ||
      found == nullptr) {
    return ListenError(fmt::format("lookup tcp/{}: unknown port", port));
  }
  // The services database stores the port in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  // Any family other than IPv6 is formatted as IPv4; IPv6 is bracketed so the port's colon stays
  // unambiguous.
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof(ip));
    return fmt::format("[{}]:{}", ip, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Set only for the unspecified IPv6 address; it makes Listen clear IPV6_V6ONLY and allows the
  // IPv4 fallback.
  bool dual_stack = false;  // an IPv6 wildcard that also takes IPv4
  std::string shown;        // the address as errors show it
};

void SetPort(sockaddr_storage& ss, uint16_t port) {
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
  }
}

absl::StatusOr<Target> Resolve(std::string_view host, uint16_t port) {
  Target t;
  // An empty host and "::" skip the resolver and become the IPv6 wildcard; shown keeps the
  // caller's spelling, ":9090" or "[::]:9090".
  if (host.empty() || host == "::") {
    auto& a = reinterpret_cast<sockaddr_in6&>(t.addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    t.len = sizeof(sockaddr_in6);
    t.dual_stack = true;
    t.shown = host.empty() ? fmt::format(":{}", port) : fmt::format("[::]:{}", port);
    // The port is set after the family, because SetPort chooses the port field by the family.
    SetPort(t.addr, port);
    return t;
  }
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // errno is passed along because it explains EAI_SYSTEM.
  if (rc != 0) return absl::UnknownError(LookupErrorText(host, rc, errno));
  // Go listens on the first IPv4 address when there is one.
  const addrinfo* pick = nullptr;
  // The first IPv4 entry wins outright; otherwise the first IPv6 entry is kept. Any other family
  // is ignored.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    ::freeaddrinfo(res);
    return ListenError(fmt::format("lookup {}: no suitable address found", host));
  }
  // ai_addr points into the result list, so the address is copied before freeaddrinfo releases it.
  std::memcpy(&t.addr, pick->ai_addr, pick->ai_addrlen);
  t.len = pick->ai_addrlen;
  ::freeaddrinfo(res);
  SetPort(t.addr, port);
  if (t.addr.ss_family == AF_INET6) {
    // A resolved name that maps to the IPv6 wildcard also accepts IPv4, like the literal "::".
    t.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(t.addr).sin6_addr);
  }
  t.shown = FormatAddr(t.addr);
  return t;
}

absl::Status SysError(const Target& t, std::string_view call, int err) {
  return absl::UnknownError(
      fmt::format("listen tcp {}: {}: {}", t.shown, call, errors::ErrnoText(err)));
}

}  // namespace

std::string LookupErrorText(std::string_view host, int gai_error, int err) {
  std::string cause;
  switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      cause = "no such host";
      break;
    case EAI_AGAIN:
      cause = "temporary failure in name resolution";
      break;
    case EAI_SYSTEM:
      cause = errors::ErrnoText(err);
      break;
    default: {
      cause = ::gai_strerror(gai_error);
      // gai_strerror texts are capitalized; the first letter is lowered to match Go's lower-case
      // error style.
      if (!cause.empty()) {
        cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
      }
    }
  }
  return fmt::format("listen tcp: lookup {}: {}", host, cause);
}

Listener::Listener(int fd, std::string addr, uint16_t port)
    : fd_(fd), addr_(std::move(addr)), port_(port) {}

// Giving the source -1 keeps its destructor from closing the socket that now belongs here.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without the self-check, Close would shut the very socket that is being moved in.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  // Setting -1 makes a second Close, or the destructor after Close, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

absl::StatusOr<Listener> Listen(std::string_view address) {
  std::string_view host, port_text;
  // As in Go, an empty address means every local address and a free port.
  if (!address.empty()) {
    if (absl::Status s = SplitHostPort(address, &host, &port_text); !s.ok()) return s;
  }
  absl::StatusOr<uint16_t> port = ParsePort(port_text);
  if (!port.ok()) return port.status();
  absl::StatusOr<Target> target = Resolve(host, *port);
  if (!target.ok()) return target.status();

  int fd = ::socket(target->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only the wildcard falls back, and only when the kernel lacks IPv6; an explicit IPv6 address
  // still fails here.
  if (fd < 0 && target->dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this system: the wildcard becomes IPv4 only.
    Target v4;
    auto& a = reinterpret_cast<sockaddr_in&>(v4.addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(*port);
    v4.len = sizeof(sockaddr_in);
    // The fallback keeps the shown text of the asked address, so errors name what the caller
    // wrote; dual_stack stays false, so IPV6_V6ONLY is not touched.
    v4.shown = target->shown;
    *target = v4;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return SysError(*target, "socket", errno);

  int one = 1, zero = 0;
  // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in TIME_WAIT;
  // clearing IPV6_V6ONLY lets the IPv6 wildcard take IPv4 clients too.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      (target->dual_stack &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0)) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return SysError(*target, "setsockopt", err);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&target->addr), target->len) != 0) {
    int err = errno;
    ::close(fd);
    return SysError(*target, "bind", err);
  }
  if (::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return SysError(*target, "listen", err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  // The kernel is asked for the bound address because port 0 only becomes a real port at bind.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int err = errno;
    ::close(fd);
    return SysError(*target, "getsockname", err);
  }
  std::string shown = FormatAddr(bound);
  uint16_t bound_port = bound.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  // The descriptor passes to the Listener here; every earlier error path closes it itself.
  return Listener(fd, std::move(shown), bound_port);
}

}  // namespace kms::rpc
