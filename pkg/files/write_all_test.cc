#include "pkg/files/write_all.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace kms::files {
namespace {

TEST(WriteAllTest, ClosedDescriptor) {
  absl::Status s = WriteAll(-1, "x", "/dev/nothing");
  EXPECT_EQ(s.message(), "write /dev/nothing: bad file descriptor");
  EXPECT_TRUE(WriteAll(-1, "", "/dev/nothing").ok());
}

TEST(WriteAllTest, WholeDataThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(4000, 'x');
  ASSERT_TRUE(WriteAll(fds[1], data, "pipe").ok());
  ::close(fds[1]);
  std::string got(8000, '\0');
  size_t have = 0;
  for (ssize_t n; (n = ::read(fds[0], got.data() + have, got.size() - have)) > 0;) have += n;
  ::close(fds[0]);
  EXPECT_EQ(got.substr(0, have), data);
}

}  // namespace
}  // namespace kms::files
