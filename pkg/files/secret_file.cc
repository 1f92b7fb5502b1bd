/*
 * Reads a single secret from a file into a LockedString. ReadSecretValueFile empties the output
 * and opens the path through OpenRegularFile. ReadOpened then refuses group- or other-writable
 * modes and reads up to one byte past kMaxSecretFileSize. It drops one trailing newline and
 * rejects what is left empty.
 */
#include "pkg/files/secret_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/files/open_regular_file.h"

namespace kms::files {
namespace {

// Checks the opened file's mode and reads it whole into `out`.
absl::Status ReadOpened(int fd, std::string_view path, secret::LockedString& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::PathError("open", path, errno);
  // /dev/null passes OpenRegularFile but fails here, since its mode 0666 lets everyone write.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return absl::PermissionDeniedError(
        fmt::format("{}: writable by group or others (mode {:04o}): allow writing to the owner "
                    "only",
                    path, st.st_mode & 07777));
  }
  // One byte past the bound tells a file at the bound from a longer one.
  out.resize(kMaxSecretFileSize + 1);
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::PathError("read", path, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Checked before the newline is dropped, so 4096 bytes plus a newline read as 4097 and fail.
  if (used > kMaxSecretFileSize) {
    return absl::InvalidArgumentError(
        fmt::format("read {}: file too large (at most {} bytes)", path, kMaxSecretFileSize));
  }
  if (used > 0 && out.data()[used - 1] == '\n') --used;
  out.resize(used);
  if (used == 0) return absl::InvalidArgumentError(fmt::format("{}: file is empty", path));
  return absl::OkStatus();
}

}  // namespace

absl::Status ReadSecretValueFile(std::string_view path, secret::LockedString& out) {
  out.clear();
  absl::StatusOr<int> fd = OpenRegularFile(path);
  if (!fd.ok()) return fd.status();
  absl::Status status = ReadOpened(*fd, path, out);
  ::close(*fd);
  // ReadOpened may leave a partial value in out, so it is cleared to keep every failure empty.
  if (!status.ok()) out.clear();
  return status;
}

}  // namespace kms::files
