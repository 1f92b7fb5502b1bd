// Test fixture of the logger's tests: a fresh temporary directory per test, removed with its
// contents afterwards, and whole-file reads and writes for what the tests put there.
#ifndef KMS_PKG_LOGGER_TEMP_DIR_TEST_FIXTURE_H_
#define KMS_PKG_LOGGER_TEMP_DIR_TEST_FIXTURE_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace kms::logger {

class TempDirTest : public kms::testing::TempDirTest {
 protected:
  TempDirTest() : kms::testing::TempDirTest("kms-logger-") {}
  // The directory, as a path to build file names on.
  std::filesystem::path dir() const { return dir_; }
};

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the content of the file at `path` (creating it) with `text`.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_TEMP_DIR_TEST_FIXTURE_H_
