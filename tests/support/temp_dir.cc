/*
 * Makes and removes private temporary directories and reads and writes whole files in them. A
 * TempDir ties one directory to an object's lifetime: it is made with MakeTempDir when the object
 * is built and removed with RemoveTempDir when the object is destroyed.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kms::testing {

std::string MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    errno = ec.value();
    return "";
  }
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern holds the made path when
  // it succeeds; on failure it sets errno for the caller to report.
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void RemoveTempDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  // Owner rights are restored first so that remove_all can enter a directory a test left
  // unreadable.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TempDir::TempDir(std::string_view prefix) : path_(MakeTempDir(prefix)) {
  if (path_.empty())
    ADD_FAILURE() << "temporary directory " << prefix << ": " << std::strerror(errno);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  const std::string file = Path(name);
  WriteFile(file, content);
  return file;
}

}  // namespace kms::testing
