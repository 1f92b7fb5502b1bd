#include "pkg/files/open_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/errors/errors.h"

namespace kms::files {
namespace {

std::string_view KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown kind";
}

// Refuses what is not a regular file; the same texts before and after opening. The null
// device is let through: it reads as an empty file at once, and an empty configuration with
// every setting in the environment is a documented way to run.
absl::Status CheckKind(std::string_view path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return absl::OkStatus();
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return absl::OkStatus();
  if (S_ISDIR(st.st_mode)) return errors::PathError("read", path, EISDIR);
  return absl::FailedPreconditionError("open " + std::string(path) + ": not a regular file (" +
                                       std::string(KindOf(st.st_mode)) + ")");
}

}  // namespace

absl::StatusOr<int> OpenRegularFile(std::string_view path) {
  const std::string name(path);
  // Looked at first so that a device is never opened at all.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return errors::PathError("open", path, errno);
  if (absl::Status s = CheckKind(path, st); !s.ok()) return s;

  // O_NONBLOCK: should the path have been swapped for a pipe since, open still returns at once.
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::PathError("open", path, errno);
  absl::Status status;
  if (::fstat(fd, &st) != 0) {
    status = errors::PathError("open", path, errno);
  } else {
    status = CheckKind(path, st);
  }
  // Reads then block as usual (a regular file never waits; the null device ends at once).
  if (status.ok()) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      status = errors::PathError("open", path, errno);
    }
  }
  if (!status.ok()) {
    ::close(fd);
    return status;
  }
  return fd;
}

}  // namespace kms::files
