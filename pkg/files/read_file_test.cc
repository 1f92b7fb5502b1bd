#include "pkg/files/read_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace kms::files {
namespace {

TEST(ReadFileTest, ContentOrGoStyleError) {
  char dir_template[] = "/tmp/read_file_test.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string file = dir + "/ca.pem";
  std::ofstream(file) << "0123456789";

  struct Case {
    std::string name;
    std::string path;
    std::size_t max;
    bool ok;
    std::string want;  // content, or the error text
  };
  const Case cases[] = {
      {"whole file", file, kDefaultMaxFileSize, true, "0123456789"},
      {"exactly at the bound", file, 10, true, "0123456789"},
      {"over the bound", file, 9, false, "read " + file + ": file too large"},
      {"endless device", "/dev/zero", 1 << 20, false, "read /dev/zero: file too large"},
      {"missing", dir + "/nope", kDefaultMaxFileSize, false,
       "open " + dir + "/nope: no such file or directory"},
      {"directory", dir, kDefaultMaxFileSize, false, "read " + dir + ": is a directory"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> got = ReadFile(c.path, c.max);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.status();
    EXPECT_EQ(c.ok ? *got : std::string(got.status().message()), c.want) << c.name;
  }
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kms::files
