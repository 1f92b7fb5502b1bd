#include "pkg/files/write_all.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "pkg/errors/errors.h"

namespace kms::files {

absl::Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathError("write", name, errno);
    }
    if (n == 0) return absl::UnknownError("write " + std::string(name) + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

namespace {

enum class WaitMode { kNonBlocking, kSocket, kPollFirst };

// One write that never blocks, or -1 with errno EAGAIN when the stream has no room.
ssize_t TryWrite(int fd, WaitMode mode, std::string_view data) {
  ssize_t n;
  do {
    switch (mode) {
      case WaitMode::kSocket:
        n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case WaitMode::kPollFirst: {
        // A pipe that polls writable takes PIPE_BUF bytes without blocking.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
          errno = EAGAIN;
          return -1;
        }
        n = ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
        break;
      }
      case WaitMode::kNonBlocking:
      default:
        n = ::write(fd, data.data(), data.size());
        break;
    }
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return n;
}

}  // namespace

absl::Status WriteAllWithin(int fd, std::string_view data, std::string_view name,
                            std::chrono::milliseconds limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::PathError("write", name, errno);
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return WriteAll(fd, data, name);

  int write_fd = fd;
  int own = -1;
  WaitMode mode = WaitMode::kSocket;
  if (!S_ISSOCK(st.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      write_fd = own;
      mode = WaitMode::kNonBlocking;
    } else {
      mode = WaitMode::kPollFirst;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  absl::Status status = absl::OkStatus();
  while (!data.empty()) {
    const ssize_t n = TryWrite(write_fd, mode, data);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      status = absl::UnknownError("write " + std::string(name) + ": short write");
      break;
    }
    if (errno != EAGAIN) {
      status = errors::PathError("write", name, errno);
      break;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      status = absl::DeadlineExceededError("write " + std::string(name) + ": i/o timeout");
      break;
    }
    pollfd p{write_fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (own >= 0) ::close(own);
  return status;
}

}  // namespace kms::files
