/*
 * Checks the address with SplitHostPort and ParsePort, then resolves it with getaddrinfo, giving
 * the numeric port as the service. It then opens and connects a UDP socket to each result in turn
 * until one succeeds. The DatagramSocket returned owns the descriptor and the peer text, and every
 * failure carries a "dial udp" prefix.
 */
#include "pkg/net/dial.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/net/address.h"

namespace kms::net {
namespace {

// Keeps the cause's status code and prefixes its message.
absl::Status DialError(const absl::Status& cause) {
  return absl::Status(cause.code(), fmt::format("dial udp: {}", std::string(cause.message())));
}

}  // namespace

DatagramSocket::DatagramSocket(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}

// The source is left holding -1, so only one destructor closes the descriptor.
DatagramSocket::DatagramSocket(DatagramSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), remote_(std::move(other.remote_)) {}

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) ::close(fd_);
}

absl::StatusOr<DatagramSocket> DialUdp(std::string_view address) {
  absl::StatusOr<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return DialError(hp.status());
  const std::string host(hp->host);
  // The resolver would stop at a NUL byte and look up some other name.
  if (host.find('\0') != std::string::npos) {
    return absl::NotFoundError(fmt::format("dial udp: lookup {}: no such host", host));
  }
  // Service names become a number here, which is why getaddrinfo is given AI_NUMERICSERV below.
  absl::StatusOr<uint16_t> port = ParsePort(hp->port, "udp", /*empty_is_zero=*/false);
  if (!port.ok()) return DialError(port.status());
  const std::string service = std::to_string(*port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return absl::UnavailableError("dial udp: " + LookupErrorText(host, rc, errno));
  }
  // Frees the result list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  // Holds the latest failure, so when every address fails the error names the last address tried.
  absl::Status last = absl::NotFoundError("dial udp: no suitable address found");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    std::string remote = FormatAddress(ai->ai_addr);
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = absl::UnknownError(
          fmt::format("dial udp {}: socket: {}", remote, errors::ErrnoText(errno)));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = absl::UnknownError(
          fmt::format("dial udp {}: connect: {}", remote, errors::ErrnoText(errno)));
      ::close(fd);
      continue;
    }
    return DatagramSocket(fd, std::move(remote));
  }
  return last;
}

}  // namespace kms::net
