#include "pkg/files/read_file.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/errors/errors.h"
#include "pkg/files/open_regular_file.h"

namespace kms::files {

absl::StatusOr<std::string> ReadFile(std::string_view path, std::size_t max_size) {
  absl::StatusOr<int> opened = OpenRegularFile(path);
  if (!opened.ok()) return opened.status();
  const int fd = *opened;
  std::string data;
  char buf[16 << 10];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errors::PathError("read", path, err);
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > max_size) {
      ::close(fd);
      return errors::PathError("read", path, EFBIG);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace kms::files
