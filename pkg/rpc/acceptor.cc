#include "pkg/rpc/acceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/net/accept_errors.h"
#include "pkg/net/socket_options.h"

namespace kms::rpc::internal {
namespace {

// Connections taken per wake-up of the listener, so one loop cannot starve its clients.
constexpr int kAcceptBatch = 64;
// TCP keep-alive on accepted connections: first probe after 15 s idle, then every 15 s.
constexpr std::chrono::seconds kKeepAlive(15);

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Acceptor::Acceptor(int listen_fd, std::string listen_addr, int epoll_fd, uint64_t tag, Hooks hooks)
    : listen_fd_(listen_fd),
      listen_addr_(std::move(listen_addr)),
      epfd_(epoll_fd),
      tag_(tag),
      hooks_(std::move(hooks)),
      // Without it (no /dev/null in a sandbox) callers still get in, only not before another
      // loop or a closing connection has freed a descriptor.
      reserve_fd_(OpenReserve()) {}

Acceptor::~Acceptor() {
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

void Acceptor::Listen() {
  if (closed_) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = tag_;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0) {
    listening_ = true;
    return;
  }
  Fail(errno);
}

void Acceptor::Fail(int err) {
  hooks_.fail(
      absl::UnknownError(fmt::format("accept tcp {}: {}", listen_addr_, errors::ErrnoText(err))));
}

void Acceptor::Close() {
  closed_ = true;
  if (listening_) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  listening_ = false;
}

void Acceptor::Accept() {
  if (closed_) return;
  // Spent on an earlier caller: taken back when a descriptor is free.
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserve();
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN) return;
      // The connection died in the queue or the call was interrupted: take the next one.
      if (net::IsPerConnectionAcceptError(err)) continue;
      if (!net::IsResourceAcceptError(err)) {
        Fail(err);
        return;
      }
      // The kernel wants a descriptor before it looks at the queue: with nobody waiting there
      // is nothing to make room for, and the listener wakes this loop when someone comes.
      if (!CallerWaiting()) return;
      // A connection closed here freed a descriptor: the caller can be taken at once.
      if (hooks_.make_room(err)) continue;
      // Nothing here to close (another loop may have been asked to): the reserve descriptor
      // lets this caller in now.
      if (reserve_fd_ >= 0) {
        ::close(reserve_fd_);
        reserve_fd_ = -1;
        fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          Adopt(fd);
          continue;
        }
        err = errno;
        reserve_fd_ = OpenReserve();
        if (err == EAGAIN || net::IsPerConnectionAcceptError(err)) continue;
      }
      if (!net::IsResourceAcceptError(err)) {
        Fail(err);
        return;
      }
      BackOff(err);
      return;
    }
    Adopt(fd);
    if (hooks_.over_mark()) hooks_.make_room(0);
  }
}

void Acceptor::BackOff(int err) {
  // Out of descriptors or memory with nothing to free: retrying at once would spin; stop
  // polling the listener for a while (or until a connection here closes) and let connections
  // wait in the backlog.
  backoff_ = net::NextAcceptBackoff(backoff_);
  backoff_until_ = std::chrono::steady_clock::now() + backoff_;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  listening_ = false;
  hooks_.log(fmt::format("accept tcp {}: {}; retrying in {}ms", listen_addr_,
                         errors::ErrnoText(err), backoff_.count()));
}

bool Acceptor::CallerWaiting() const {
  pollfd p{listen_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void Acceptor::Adopt(int fd) {
  backoff_ = std::chrono::milliseconds(0);
  net::ConfigureAcceptedTcp(fd, kKeepAlive, kKeepAlive);
  hooks_.adopt(fd);
}

void Acceptor::DescriptorFreed(bool may_listen) {
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserve();
  if (!listening_ && may_listen && reserve_fd_ >= 0) Listen();
}

void Acceptor::ResumeIfDue(std::chrono::steady_clock::time_point now) {
  if (!listening_ && backoff_until_ <= now) Listen();
}

}  // namespace kms::rpc::internal
