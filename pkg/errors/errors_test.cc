/*
 * Checks the message formats: nested Wrap calls read outermost phrase first, the cause's code
 * survives wrapping, an OK status passes through, and errno texts come out lowercased.
 */
#include "pkg/errors/errors.h"

#include <cerrno>

#include "gtest/gtest.h"

namespace kms::errors {
namespace {

TEST(ErrorsTest, WrapBuildsPhraseChainAndKeepsCode) {
  absl::Status cause = PathError("open", "/nope/ca.pem", ENOENT);
  // The inner Wrap runs first, so "read ca file" ends up between the outer phrase and the path
  // error.
  absl::Status wrapped = Wrap(Wrap(cause, "read ca file"), "load tls creds");
  EXPECT_EQ(wrapped.message(),
            "load tls creds: read ca file: open /nope/ca.pem: no such file or directory");
  EXPECT_EQ(wrapped.code(), cause.code());
  EXPECT_TRUE(Wrap(absl::OkStatus(), "anything").ok());
}

TEST(ErrorsTest, ErrnoTextIsLowercaseOsMessage) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(OpError("listen tcp 127.0.0.1:1", EADDRINUSE).message(),
            "listen tcp 127.0.0.1:1: address already in use");
}

}  // namespace
}  // namespace kms::errors
