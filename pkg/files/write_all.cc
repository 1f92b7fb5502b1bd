#include "pkg/files/write_all.h"

#include <unistd.h>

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

}  // namespace kms::files
