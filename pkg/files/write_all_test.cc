/*
 * Tests WriteAll and WriteAllWithin against real pipes and a socket pair, with a reader that
 * either drains everything or never reads. They check that whole data arrives in order, and that
 * the error texts are exact. They also check that a stalled stream ends in a deadline error
 * without leaving the caller's descriptor non-blocking.
 */
#include "pkg/files/write_all.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace kms::files {
namespace {

// A descriptor of -1 yields the text for EBADF, while empty data succeeds even there, so nothing
// reaches the descriptor when there is nothing to write.
TEST(WriteAllTest, ClosedDescriptor) {
  absl::Status s = WriteAll(-1, "x", "/dev/nothing");
  EXPECT_EQ(s.message(), "write /dev/nothing: bad file descriptor");
  EXPECT_TRUE(WriteAll(-1, "", "/dev/nothing").ok());
}

TEST(WriteAllTest, WholeDataThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader starts only after WriteAll returns, so all 4000 bytes must fit in the pipe's buffer
  // at once.
  const std::string data(4000, 'x');
  ASSERT_TRUE(WriteAll(fds[1], data, "pipe").ok());
  ::close(fds[1]);
  // Room for twice the data, so any surplus byte would show in the comparison below.
  std::string got(8000, '\0');
  size_t have = 0;
  // Reads until end of file, which the write end closed above brings, adding each partial read to
  // `have`.
  for (ssize_t n; (n = ::read(fds[0], got.data() + have, got.size() - have)) > 0;) have += n;
  ::close(fds[0]);
  EXPECT_EQ(got.substr(0, have), data);
}

// A stream whose reader has stopped must not hold the writer: the write gives up after the
// limit, and the stream's own descriptor stays blocking for whoever else shares it.
TEST(WriteAllWithinTest, GivesUpOnAStreamNobodyReads) {
  // A label for SCOPED_TRACE beside the two ends; fds[1] is written and fds[0] is never read until
  // it is closed.
  struct Stream {
    const char* kind;
    int fds[2];
  };
  Stream pipe_stream{"pipe", {}};
  ASSERT_EQ(::pipe(pipe_stream.fds), 0);
  Stream socket_stream{"socket", {}};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socket_stream.fds), 0);
  // The same checks run on a pipe and on a socket, which WriteAllWithin writes by different
  // routes.
  for (Stream* stream : {&pipe_stream, &socket_stream}) {
    SCOPED_TRACE(stream->kind);
    const int w = stream->fds[1];
    const std::string chunk(64 * 1024, 'x');
    absl::Status s;
    // At most 1024 chunks of 64 KiB (64 MiB) with nobody reading; once the buffer is full a write
    // waits past 20 ms and fails, ending the loop.
    for (int i = 0; i < 1024 && s.ok(); ++i) {
      s = WriteAllWithin(w, chunk, "/dev/stderr", std::chrono::milliseconds(20));
    }
    EXPECT_EQ(s.message(), "write /dev/stderr: i/o timeout");
    EXPECT_TRUE(absl::IsDeadlineExceeded(s));
    // The caller's own descriptor must still be blocking after the timed writes.
    EXPECT_EQ(::fcntl(w, F_GETFL) & O_NONBLOCK, 0);
    ::close(stream->fds[0]);
    ::close(w);
  }
}

TEST(WriteAllWithinTest, WritesWholeDataWhileTheReaderKeepsUp) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(3000, 'y');
  ASSERT_TRUE(WriteAllWithin(fds[1], data, "pipe", std::chrono::milliseconds(1000)).ok());
  std::string got(4000, '\0');
  ::close(fds[1]);
  size_t have = 0;
  for (ssize_t n; (n = ::read(fds[0], got.data() + have, got.size() - have)) > 0;) have += n;
  ::close(fds[0]);
  EXPECT_EQ(got.substr(0, have), data);
  // A bad descriptor fails with its own reason rather than with a timeout.
  EXPECT_EQ(WriteAllWithin(-1, "x", "/dev/nothing", std::chrono::milliseconds(10)).message(),
            "write /dev/nothing: bad file descriptor");
}

}  // namespace
}  // namespace kms::files
