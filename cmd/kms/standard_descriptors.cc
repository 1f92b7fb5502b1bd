#include "cmd/kms/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/errors/errors.h"

namespace kms::cmd {

absl::Status OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: a standard descriptor is what children inherit. The lower ones are
    // open by now, so open returns `fd` itself.
    int null;
    do {
      null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    } while (null < 0 && errno == EINTR);
    if (null < 0) return errors::PathError("open", "/dev/null", errno);
    if (null != fd) {
      const int moved = ::dup2(null, fd);
      const int err = errno;
      ::close(null);
      if (moved < 0) return errors::PathError("open", "/dev/null", err);
    }
  }
  return absl::OkStatus();
}

}  // namespace kms::cmd
