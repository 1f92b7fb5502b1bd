/*
 * Exercises opening, creating and appending to log files in a per-test temporary directory, then
 * damages the file or its directories between two writes and checks that the second entry lands at
 * the configured path. Error tests compare the whole status message, which names the operation,
 * the path and the errno text. Expected modes are computed from the process umask.
 */
#include "pkg/logger/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace kms::logger {
namespace {

namespace fs = std::filesystem;
using kms::testing::ReadFile;
using kms::testing::WriteFile;

mode_t CurrentUmask() {
  // umask can only be read by setting it, so it is set to 0 and at once restored to the returned
  // value.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

using FileWriterTest = kms::testing::TempDirTest;

TEST_F(FileWriterTest, CreatesDirectoryChainAndFileWithModes) {
  const fs::path path = dir() / "a" / "b" / "c" / "app.log";
  absl::StatusOr<std::unique_ptr<FileWriter>> writer = NewFileWriter(path.string());
  ASSERT_TRUE(writer.ok()) << writer.status();
  EXPECT_EQ((*writer)->path(), path.string());

  const mode_t mask = CurrentUmask();
  struct stat st;
  for (const fs::path& d : {dir() / "a", dir() / "a" / "b", dir() / "a" / "b" / "c"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // Directories are requested with 0777 and the file with 0644, each reduced by the umask; under
    // umask 022 these become 0755 and 0644.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << d;
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
}

TEST_F(FileWriterTest, AppendsToExistingFile) {
  const fs::path path = dir() / "app.log";
  WriteFile(path, "old\n");
  absl::StatusOr<std::unique_ptr<FileWriter>> writer = NewFileWriter(path.string());
  ASSERT_TRUE(writer.ok()) << writer.status();
  absl::StatusOr<size_t> n = (*writer)->Write("one\n");
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 4u);
  ASSERT_TRUE((*writer)->Write("two\n").ok());
  // The file is opened with O_APPEND, so the existing line stays first.
  EXPECT_EQ(ReadFile(path), "old\none\ntwo\n");
}

TEST_F(FileWriterTest, BareFileNameGoesToWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir());
  absl::StatusOr<File> file = GetOrCreateFileIfNotExists("bare.log");
  // The working directory is restored before the assertion, because a failed ASSERT returns early.
  fs::current_path(cwd);
  ASSERT_TRUE(file.ok()) << file.status();
  EXPECT_TRUE(fs::is_regular_file(dir() / "bare.log"));
}

// Every kind of damage to the log file between two entries is repaired before the second entry,
// which becomes the first line of the file at the configured path.
TEST_F(FileWriterTest, RepairsBeforeNextEntry) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const fs::path& path)> damage;
    // Where the first entry is expected afterwards, relative to the test directory; empty when
    // it is gone with the file.
    std::string first_entry_at;
  };
  // The deleted and chain-removed cases make the stat of the path fail, and the rotated case finds
  // another inode there. The two moved cases leave the open descriptor on the moved file, which
  // keeps first.
  const Case cases[] = {
      {"deleted", [](const fs::path&, const fs::path& p) { fs::remove(p); }, ""},
      {"moved away", [](const fs::path& d, const fs::path& p) { fs::rename(p, d / "moved.log"); },
       "moved.log"},
      {"rotated: moved and replaced by a new file",
       [](const fs::path& d, const fs::path& p) {
         fs::rename(p, d / "rotated.log");
         WriteFile(p, "");
       },
       "rotated.log"},
      {"directory chain removed",
       [](const fs::path& d, const fs::path&) { fs::remove_all(d / "logs"); }, ""},
      {"directory moved away",
       [](const fs::path& d, const fs::path&) { fs::rename(d / "logs", d / "old-logs"); },
       "old-logs/x/app.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir() / "logs" / "x" / "app.log";
    absl::StatusOr<std::unique_ptr<FileWriter>> writer = NewFileWriter(path.string());
    ASSERT_TRUE(writer.ok()) << writer.status();
    ASSERT_TRUE((*writer)->Write("first\n").ok());

    c.damage(dir(), path);
    absl::StatusOr<size_t> n = (*writer)->Write("second\n");
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, 7u);
    EXPECT_EQ(ReadFile(path), "second\n");
    if (!c.first_entry_at.empty()) {
      EXPECT_EQ(ReadFile(dir() / c.first_entry_at), "first\n");
    }

    // The writer is destroyed, closing its file, before the directory is emptied and made again
    // for the next case.
    writer->reset();
    fs::remove_all(dir());
    fs::create_directory(dir());
  }
}

TEST_F(FileWriterTest, FailedRepairIsRetriedOnEveryEntry) {
  const fs::path logs = dir() / "logs";
  const fs::path path = logs / "app.log";
  absl::StatusOr<std::unique_ptr<FileWriter>> made = NewFileWriter(path.string());
  ASSERT_TRUE(made.ok()) << made.status();
  FileWriter& writer = **made;
  ASSERT_TRUE(writer.Write("one\n").ok());

  // The directory is replaced by a plain file: the file cannot be re-created.
  fs::rename(logs, dir() / "saved");
  // The stat of the directory now succeeds on a plain file, so no mkdir is tried and open fails
  // with ENOTDIR.
  WriteFile(logs, "not a directory\n");
  // Two rounds show that every write tries the repair again and fails the same way, with lost
  // never written.
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<size_t> n = writer.Write("lost\n");
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.status().message(), "open " + path.string() + ": not a directory");
  }

  // The old file is back at the path: the writer, left without a file, opens it again and
  // appends rather than writing into nowhere.
  fs::remove(logs);
  fs::rename(dir() / "saved", logs);
  // The failed reopen left the writer with no file, so this write opens the path again and appends
  // after one.
  ASSERT_TRUE(writer.Write("two\n").ok());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
}

TEST_F(FileWriterTest, OpenErrors) {
  WriteFile(dir() / "plain", "x");
  fs::create_directory(dir() / "adir");
  struct Case {
    std::string name;
    fs::path path;
    std::string want;
  };
  // The directory-part case stats plain successfully and fails in open. The ancestor case fails
  // the stat of plain/sub with ENOTDIR rather than ENOENT, so no directory is made. The NUL path
  // is refused before any system call.
  const Case cases[] = {
      {"directory part is a file", dir() / "plain" / "app.log",
       "open " + (dir() / "plain" / "app.log").string() + ": not a directory"},
      {"an ancestor is a file", dir() / "plain" / "sub" / "app.log",
       "stat " + (dir() / "plain" / "sub").string() + ": not a directory"},
      {"path is a directory", dir() / "adir",
       "open " + (dir() / "adir").string() + ": is a directory"},
      {"path ends with a slash", dir() / "adir" / "",
       "open " + (dir() / "adir" / "").string() + ": is a directory"},
      {"NUL byte in the path", (dir() / "app.log").string() + std::string("\0x", 2),
       "open " + (dir() / "app.log").string() + std::string("\0x", 2) + ": invalid argument"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<File> file = GetOrCreateFileIfNotExists(c.path.string());
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.status().message(), c.want) << c.name;
    absl::StatusOr<std::unique_ptr<FileWriter>> writer = NewFileWriter(c.path.string());
    ASSERT_FALSE(writer.ok()) << c.name;
    EXPECT_EQ(writer.status().message(), c.want) << c.name;
  }
  // A path cut at the NUL byte would have named app.log here, so its absence shows nothing was
  // opened.
  EXPECT_FALSE(fs::exists(dir() / "app.log"));
}

TEST_F(FileWriterTest, DirectoryNotCreatable) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path locked = dir() / "locked";
  fs::create_directory(locked);
  // The owner may read and search but not write, so mkdir of locked/a fails with EACCES.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  absl::StatusOr<File> file = GetOrCreateFileIfNotExists((locked / "a" / "app.log").string());
  // Permissions are restored before the assertions, so the directory can still be removed after a
  // failure.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.status().message(), "mkdir " + (locked / "a").string() + ": permission denied");
}

TEST_F(FileWriterTest, WriteErrorNamesThePath) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The device opens for appending and keeps the same identity at its path, so the write itself
  // reaches it and fails with ENOSPC.
  absl::StatusOr<std::unique_ptr<FileWriter>> writer = NewFileWriter("/dev/full");
  ASSERT_TRUE(writer.ok()) << writer.status();
  absl::StatusOr<size_t> n = (*writer)->Write("entry\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace kms::logger
