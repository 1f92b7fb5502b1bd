// Test fixture of the logger's tests: a fresh temporary directory per test, removed with its
// contents afterwards.
#ifndef KMS_PKG_LOGGER_TEMP_DIR_TEST_FIXTURE_H_
#define KMS_PKG_LOGGER_TEMP_DIR_TEST_FIXTURE_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "gtest/gtest.h"

namespace kms::logger {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kms-logger-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_TEMP_DIR_TEST_FIXTURE_H_
