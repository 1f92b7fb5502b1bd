/*
 * The constructor picks a write strategy once per descriptor, and TryWrite dispatches on it.
 * Sockets use send with MSG_DONTWAIT. A reopened non-blocking descriptor or an unchanged regular
 * file gets a plain write. Otherwise the stream is polled, then written at most PIPE_BUF bytes.
 */
#include "pkg/files/nonblocking_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kms::files {

NonBlockingStream::NonBlockingStream(int fd) : fd_(fd), write_fd_(fd) {
  struct stat st;
  // A failed fstat, a regular file or a block device keeps kAsIs, with write_fd_ equal to fd.
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
    return;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Opening /proc/self/fd/N makes a new open file description, so the O_NONBLOCK set here does not
  // reach the shared original.
  const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) {
    write_fd_ = own;
    mode_ = Mode::kNonBlocking;
  } else {
    mode_ = Mode::kPollFirst;
  }
}

NonBlockingStream::~NonBlockingStream() {
  // Only a descriptor this object opened itself is closed; fd stays the caller's.
  if (write_fd_ != fd_) ::close(write_fd_);
}

ssize_t NonBlockingStream::TryWrite(std::string_view data) const {
  ssize_t n = -1;
  do {
    switch (mode_) {
      case Mode::kSocket:
        // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE.
        n = ::send(write_fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Mode::kPollFirst: {
        // A pipe that polls writable takes PIPE_BUF bytes at once.
        pollfd p{write_fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
          errno = EAGAIN;
          return -1;
        }
        n = ::write(write_fd_, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
        break;
      }
      case Mode::kAsIs:
      case Mode::kNonBlocking:
        n = ::write(write_fd_, data.data(), data.size());
        break;
    }
  } while (n < 0 && errno == EINTR);
  // Both spellings of "would block" reach callers as EAGAIN, the one value WriteAllWithin tests
  // for.
  if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return n;
}

}  // namespace kms::files
