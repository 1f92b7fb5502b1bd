/*
 * Adapts a connected non-blocking socket to Transport, turning recv and send results into IoStatus
 * values and closing the socket when destroyed.
 */
#include "pkg/rpc/plain_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kms::rpc::internal {

PlainTransport::~PlainTransport() {
  // Closing the only descriptor of the socket also removes it from epoll.
  if (fd_ >= 0) ::close(fd_);
}

IoResult PlainTransport::Read(uint8_t* buf, size_t len) {
  ssize_t n = ::recv(fd_, buf, len, 0);
  if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n)};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return {IoStatus::kWantRead};
  }
  // Zero bytes means the peer closed; any other error is treated the same way.
  return {IoStatus::kClosed};
}

IoResult PlainTransport::Write(const char* data, size_t len) {
  for (;;) {
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n >= 0) return {IoStatus::kOk, static_cast<size_t>(n)};
    // An interrupted send is retried at once, while an interrupted recv reports kWantRead instead.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWantWrite};
    return {IoStatus::kClosed};
  }
}

}  // namespace kms::rpc::internal
