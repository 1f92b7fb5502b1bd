/*
 * Turns "host:port" text into a bound, listening, non-blocking TCP socket. The text is split and
 * its port read, an empty port meaning 0, and Resolve maps the host to one socket address. The
 * socket is then created, configured, bound and set listening, and its descriptor is closed on any
 * failure after creation. Wildcard hosts get an IPv6 socket that also takes IPv4, falling back to
 * IPv4 only without IPv6 support. The Listener records the address the kernel actually bound.
 */
#include "pkg/net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/net/address.h"

namespace kms::net {
namespace {

// Pending connections the kernel may queue; it caps this at net.core.somaxconn.
constexpr int kBacklog = 4096;

// Prefixes split and port errors with "listen tcp: " and keeps their status code.
absl::Status ListenError(const absl::Status& cause) {
  return absl::Status(cause.code(), fmt::format("listen tcp: {}", std::string(cause.message())));
}

// One address to bind, with the length bind() needs, whether IPV6_V6ONLY must be cleared, and the
// text errors show.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;  // an IPv6 wildcard that also takes IPv4
  std::string shown;        // the address as errors show it
};

Target Wildcard(int family, uint16_t port, std::string shown) {
  Target t;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(t.addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    t.len = sizeof(sockaddr_in6);
    t.dual_stack = true;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(t.addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    t.len = sizeof(sockaddr_in);
  }
  t.shown = std::move(shown);
  return t;
}

absl::StatusOr<Target> Resolve(std::string_view host, uint16_t port) {
  if (IsWildcardHost(host)) {
    std::string shown = host.empty()   ? fmt::format(":{}", port)
                        : host == "::" ? fmt::format("[::]:{}", port)
                                       : fmt::format("{}:{}", host, port);
    return Wildcard(AF_INET6, port, std::move(shown));
  }
  // The resolver would stop at a NUL byte and look up some other name.
  if (host.find('\0') != std::string_view::npos) {
    return absl::NotFoundError(fmt::format("listen tcp: lookup {}: no such host", host));
  }
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // Only the host is resolved. The port is already a number and is set afterwards.
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return absl::UnavailableError("listen tcp: " + LookupErrorText(host, rc, errno));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    return absl::NotFoundError(
        fmt::format("listen tcp: lookup {}: no suitable address found", host));
  }
  Target t;
  std::memcpy(&t.addr, pick->ai_addr, pick->ai_addrlen);
  t.len = pick->ai_addrlen;
  if (t.addr.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(t.addr);
    a.sin6_port = htons(port);
    // A name that resolves to the IPv6 unspecified address is made dual stack like the wildcard.
    t.dual_stack = IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr);
  } else {
    reinterpret_cast<sockaddr_in&>(t.addr).sin_port = htons(port);
  }
  t.shown = FormatAddress(reinterpret_cast<const sockaddr*>(&t.addr));
  return t;
}

// Names the target, the call and the errno text, as in "listen tcp [::]:80: bind: " followed by
// that text.
absl::Status SysError(const Target& t, std::string_view call, int err) {
  return absl::UnknownError(
      fmt::format("listen tcp {}: {}: {}", t.shown, call, errors::ErrnoText(err)));
}

}  // namespace

Listener::Listener(int fd, std::string addr, uint16_t port)
    : fd_(fd), addr_(std::move(addr)), port_(port) {}

// The source is left holding -1, so its destructor does not close the moved descriptor.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Self-move is skipped. Otherwise the descriptor held now is closed before the other's is taken.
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller takes over the descriptor and must close it. This Listener will close nothing.
int Listener::Release() { return std::exchange(fd_, -1); }

absl::StatusOr<Listener> Listen(std::string_view address) {
  HostPort hp;
  // An empty address means every local address and a free port.
  if (!address.empty()) {
    absl::StatusOr<HostPort> split = SplitHostPort(address);
    if (!split.ok()) return ListenError(split.status());
    hp = *split;
  }
  // An empty port is 0, so the kernel picks a free port.
  absl::StatusOr<uint16_t> port = ParsePort(hp.port, "tcp", /*empty_is_zero=*/true);
  if (!port.ok()) return ListenError(port.status());
  absl::StatusOr<Target> target = Resolve(hp.host, *port);
  // Resolve's errors already carry their full prefix and are not wrapped again.
  if (!target.ok()) return target.status();

  int fd = ::socket(target->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only a dual-stack wildcard falls back, and only when the error says IPv6 is unsupported. The
  // shown text stays as the caller gave it.
  if (fd < 0 && target->dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this system: the wildcard becomes IPv4 only.
    *target = Wildcard(AF_INET, *port, target->shown);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return SysError(*target, "socket", errno);

  // SO_REUSEADDR lets the port be bound again while old connections sit in TIME_WAIT. Clearing
  // IPV6_V6ONLY lets the IPv6 wildcard take IPv4 too.
  const int one = 1, zero = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      (target->dual_stack &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0)) {
    // errno is saved first because close may change it.
    const int err = errno;
    ::close(fd);
    return SysError(*target, "setsockopt", err);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&target->addr), target->len) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError(*target, "bind", err);
  }
  if (::listen(fd, kBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError(*target, "listen", err);
  }
  // For ":0" the bound address carries the port the kernel chose, for example 41234, and that is
  // what the Listener records.
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError(*target, "getsockname", err);
  }
  const auto* b = reinterpret_cast<const sockaddr*>(&bound);
  return Listener(fd, FormatAddress(b), PortOf(b));
}

}  // namespace kms::net
