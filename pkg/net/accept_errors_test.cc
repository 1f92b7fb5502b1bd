/*
 * Checks both accept error classifiers against one errno table, including values neither accepts
 * (EAGAIN, EBADF, EINVAL), and the backoff sequence from a zero start.
 */
#include "pkg/net/accept_errors.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace kms::net {
namespace {

TEST(AcceptErrorsTest, Classification) {
  struct Case {
    int err;
    bool per_connection;
    bool resource;
  };
  const Case cases[] = {
      {ECONNABORTED, true, false}, {EINTR, true, false},   {EPROTO, true, false},
      {EMFILE, false, true},       {ENFILE, false, true},  {ENOMEM, false, true},
      {ENOBUFS, false, true},      {EAGAIN, false, false}, {EBADF, false, false},
      {EINVAL, false, false},
  };
  for (const Case& c : cases) {
    // The errno is streamed so a failing row names itself.
    EXPECT_EQ(IsPerConnectionAcceptError(c.err), c.per_connection) << c.err;
    EXPECT_EQ(IsResourceAcceptError(c.err), c.resource) << c.err;
  }
}

TEST(AcceptErrorsTest, BackoffDoublesFromFiveMillisecondsUpToOneSecond) {
  std::vector<int64_t> got;
  std::chrono::milliseconds d(0);
  for (int i = 0; i < 10; ++i) {
    d = NextAcceptBackoff(d);
    got.push_back(d.count());
  }
  // Eight doublings from 5 ms reach 640. The ninth would be 1280 and is capped at 1000, and the
  // tenth stays there.
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

}  // namespace
}  // namespace kms::net
