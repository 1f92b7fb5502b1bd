/*
 * Writes a whole buffer to a descriptor. WriteAll loops plain writes until every byte is taken.
 * WriteAllWithin does the same through a NonBlockingStream and polls for room between attempts. It
 * gives up with DeadlineExceeded once the limit has passed.
 */
#include "pkg/files/write_all.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/files/nonblocking_stream.h"

namespace kms::files {

absl::Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathError("write", name, errno);
    }
    // A zero return for a non-empty buffer would loop forever, so it ends as a short write.
    if (n == 0) return absl::UnknownError("write " + std::string(name) + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::Status WriteAllWithin(int fd, std::string_view data, std::string_view name,
                            std::chrono::milliseconds limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::PathError("write", name, errno);
  // These never wait for a reader, so no deadline applies and the plain loop is used.
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return WriteAll(fd, data, name);
  const NonBlockingStream stream(fd);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    const ssize_t n = stream.TryWrite(data);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return absl::UnknownError("write " + std::string(name) + ": short write");
    if (errno != EAGAIN) return errors::PathError("write", name, errno);
    // Rounded up, so 0.3 ms left polls for 1 ms rather than 0 and the loop does not spin; poll's
    // result is not checked, as the next TryWrite finds out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a zero limit, the first EAGAIN already times out.
    if (left.count() <= 0) {
      return absl::DeadlineExceededError("write " + std::string(name) + ": i/o timeout");
    }
    pollfd p{stream.poll_fd(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return absl::OkStatus();
}

}  // namespace kms::files
