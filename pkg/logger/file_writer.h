// The self-repairing log-file sink.
//
// A FileWriter appends encoded entries to the file at one fixed path. Before every entry it checks
// that the path still names the file it holds open; when the file has been deleted, moved away or
// replaced, it re-creates the missing directories and the file and writes the entry there, so the
// entry becomes the first line of the new file. A failed re-creation leaves the writer without a
// file; every later entry tries again.
//
// Ownership: the writer owns its open file and closes it when the file is replaced or the writer
// is destroyed. Thread-safety: Write may be called from any number of threads; one lock of the
// writer's own covers the path check, any re-creation and the write of one entry, so entries
// never interleave and are never written twice.
#ifndef KMS_PKG_LOGGER_FILE_WRITER_H_
#define KMS_PKG_LOGGER_FILE_WRITER_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kms::logger {

// An open file descriptor, closed when the File is destroyed. Move-only.
class File {
 public:
  File() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The descriptor, or -1 when the File holds none.
  int fd() const { return fd_; }
  // True when a descriptor is held.
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` for appending, creating it with permission bits 0644 (before the umask) if it does
// not exist. When its directory does not exist, the whole missing chain is created first with
// permission bits 0777 (before the umask). Errors name the failing operation and path, e.g.
// "stat /var/log/kms: not a directory", "mkdir /var/log/kms: permission denied",
// "open /var/log/kms/kms.log: is a directory".
absl::StatusOr<File> GetOrCreateFileIfNotExists(std::string_view path);

// The self-repairing file sink (see the file comment).
class FileWriter {
 public:
  // Takes `file`, already open on `path`.
  FileWriter(File file, std::string path);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends `p` to the file at the writer's path with one write call (continued only to finish
  // the same bytes after a partial write), repairing the file first when needed. Returns the
  // number of bytes written, or the error of the re-creation or of the write.
  absl::StatusOr<size_t> Write(std::string_view p);

  // The path given at creation.
  const std::string& path() const { return file_path_; }

 private:
  // Makes `file_` the file now at the path, created as needed. On failure `file_` is left empty.
  absl::Status Reopen() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::mutex mu_;
  File file_ ABSL_GUARDED_BY(mu_);
  // Identity of the open file, taken when it was opened, to tell it from whatever the path
  // names now.
  dev_t dev_ ABSL_GUARDED_BY(mu_) = 0;
  ino_t ino_ ABSL_GUARDED_BY(mu_) = 0;
  const std::string file_path_;
};

// Opens (creating as needed) the file at `path` and returns a writer holding it, or the error of
// GetOrCreateFileIfNotExists.
absl::StatusOr<std::unique_ptr<FileWriter>> NewFileWriter(std::string path);

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_FILE_WRITER_H_
