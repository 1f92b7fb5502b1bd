// Private temporary directories for tests, one per test: for the files a unit under test reads
// and writes, and for the configuration and output files of the processes a test starts. The
// functions are stateless and safe from any thread; a fixture belongs to its test's thread.
#ifndef KMS_TESTS_SUPPORT_TEMP_DIR_H_
#define KMS_TESTS_SUPPORT_TEMP_DIR_H_

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "gtest/gtest.h"

namespace kms::testing {

// Makes the directory "<system temporary directory>/<prefix>XXXXXX" (mode 700) and returns its
// path; empty, with errno set, when that fails.
std::string MakeTempDir(std::string_view prefix);

// Removes `dir` and everything in it; what cannot be removed is left.
void RemoveTempDir(const std::string& dir);

// A fixture whose every test gets a fresh private directory, dir_, named after the prefix the
// derived fixture passes, and removed with everything in it afterwards. A derived fixture with
// a SetUp or TearDown of its own calls these first and last.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = MakeTempDir(prefix_);
    ASSERT_FALSE(dir_.empty()) << "temporary directory " << prefix_ << ": " << std::strerror(errno);
  }
  void TearDown() override { RemoveTempDir(dir_); }

  std::string dir_;

 private:
  std::string prefix_;
};

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_TEMP_DIR_H_
