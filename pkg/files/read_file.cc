#include "pkg/files/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "pkg/errors/errors.h"
#include "pkg/files/open_regular_file.h"

namespace kms::files {
namespace {

// The first buffer; it doubles from there, so small files stay small.
constexpr std::size_t kFirstBufferSize = 16 << 10;

// Reads the file into `out`'s own buffer, which grows to at most one byte past `max_size`: a
// file that fills that byte is too large. A regular file's size is known before reading, so one
// over the bound is refused without a byte read or buffered (a key swapped for a sparse file of
// gigabytes costs nothing), and one within it is read into a buffer of its size.
template <typename String>
absl::Status ReadInto(std::string_view path, std::size_t max_size, String& out) {
  absl::StatusOr<int> opened = OpenRegularFile(path);
  if (!opened.ok()) {
    out.clear();
    return opened.status();
  }
  const int fd = *opened;
  const std::size_t limit =
      max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;

  absl::Status status;
  std::size_t first = kFirstBufferSize;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_size) {
      ::close(fd);
      out.clear();
      return errors::PathError("read", path, EFBIG);
    }
    // One byte more, so that the end is seen without growing the buffer.
    first = static_cast<std::size_t>(size) + 1;
  }
  out.resize(std::min(first, limit));
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used > max_size) {
        status = errors::PathError("read", path, EFBIG);
        break;
      }
      out.resize(std::min(out.size() * 2, limit));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = errors::PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(status.ok() ? used : 0);
  return status;
}

}  // namespace

absl::StatusOr<std::string> ReadFile(std::string_view path, std::size_t max_size) {
  std::string data;
  if (absl::Status s = ReadInto(path, max_size, data); !s.ok()) return s;
  data.shrink_to_fit();
  return data;
}

absl::Status ReadSecretFile(std::string_view path, std::size_t max_size,
                            secret::SecretString& out) {
  return ReadInto(path, max_size, out);
}

}  // namespace kms::files
