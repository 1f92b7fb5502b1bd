#include "pkg/logger/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/files/write_all.h"

namespace kms::logger {
namespace {

// The directory part of `path`: everything before its last '/', without trailing slashes;
// "/" for a file in the root and "." for a bare file name.
std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

// Creates `dir` and every missing parent with permission bits 0777, like `mkdir -p`.
absl::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return errors::PathError("mkdir", dir, ENOTDIR);
  }
  // Parents first, so the error names the first component that cannot be made.
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos) {
    size_t end = slash;
    while (end > 0 && dir[end - 1] == '/') --end;
    if (end > 0) {
      if (absl::Status parent = MkdirAll(dir.substr(0, end)); !parent.ok()) return parent;
    }
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime; that is success.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return absl::OkStatus();
    return errors::PathError("mkdir", dir, err);
  }
  return absl::OkStatus();
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

absl::StatusOr<File> GetOrCreateFileIfNotExists(std::string_view path) {
  // The system calls would stop at a NUL byte and open some other path.
  if (path.find('\0') != std::string_view::npos) return errors::PathError("open", path, EINVAL);
  const std::string dir = DirOf(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return errors::PathError("stat", dir, err);
    if (absl::Status made = MkdirAll(dir); !made.ok()) return made;
  }
  const std::string file_path(path);
  const int fd = ::open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::PathError("open", file_path, errno);
  return File(fd);
}

FileWriter::FileWriter(File file, std::string path)
    : file_(std::move(file)), file_path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st;
  if (::fstat(file_.fd(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  } else {
    file_ = File();  // unknown identity: the first entry opens the path again
  }
}

absl::Status FileWriter::Reopen() {
  file_ = File();
  absl::StatusOr<File> file = GetOrCreateFileIfNotExists(file_path_);
  if (!file.ok()) return file.status();
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return errors::PathError("stat", file_path_, errno);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  file_ = *std::move(file);
  return absl::OkStatus();
}

absl::StatusOr<size_t> FileWriter::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  // Repair when the path no longer names the open file: deleted, moved away, or replaced by
  // another file (rotation), as well as after an earlier re-creation failed.
  struct stat at_path;
  const bool intact = file_.is_open() && ::stat(file_path_.c_str(), &at_path) == 0 &&
                      at_path.st_dev == dev_ && at_path.st_ino == ino_;
  if (!intact) {
    if (absl::Status reopened = Reopen(); !reopened.ok()) return reopened;
  }
  if (absl::Status written = files::WriteAll(file_.fd(), p, file_path_); !written.ok())
    return written;
  return p.size();
}

absl::StatusOr<std::unique_ptr<FileWriter>> NewFileWriter(std::string path) {
  absl::StatusOr<File> file = GetOrCreateFileIfNotExists(path);
  if (!file.ok()) return file.status();
  return std::make_unique<FileWriter>(*std::move(file), std::move(path));
}

}  // namespace kms::logger
