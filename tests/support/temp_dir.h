// Private temporary directories for tests: for the files a unit under test reads and writes, and
// for the configuration and output files of the processes a test starts; with whole-file reads
// and writes for what tests put there. The functions are stateless and safe from any thread; a
// TempDir or a fixture belongs to its test's thread.
#ifndef KMS_TESTS_SUPPORT_TEMP_DIR_H_
#define KMS_TESTS_SUPPORT_TEMP_DIR_H_

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "gtest/gtest.h"

namespace kms::testing {

// Makes the directory "<system temporary directory>/<prefix>XXXXXX" (mode 700) and returns its
// path; empty, with errno set, when that fails.
std::string MakeTempDir(std::string_view prefix);

// Removes `dir` and everything in it, giving the owner back its rights on `dir` first (a test
// may have taken them); what cannot be removed is left.
void RemoveTempDir(const std::string& dir);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the content of the file at `path` (creating it) with `content`.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// A private temporary directory, made with the object and removed with everything in it when
// the object goes. A directory that cannot be made fails the running test.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kms-test-");
  ~TempDir() { RemoveTempDir(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` in the directory; nothing is made.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to the file `name` in the directory and returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// A fixture whose every test gets a fresh private directory, dir_, named after the prefix the
// derived fixture passes, and removed with everything in it afterwards. A derived fixture with
// a SetUp or TearDown of its own calls these first and last.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string prefix = "kms-test-") : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = MakeTempDir(prefix_);
    ASSERT_FALSE(dir_.empty()) << "temporary directory " << prefix_ << ": " << std::strerror(errno);
  }
  void TearDown() override { RemoveTempDir(dir_); }

  // The directory, as a path to build file names on.
  std::filesystem::path dir() const { return dir_; }

  std::string dir_;

 private:
  std::string prefix_;
};

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_TEMP_DIR_H_
