/*
 * Checks Notify with NOTIFY_SOCKET in three states. When it is unset the call must succeed without
 * sending anything. When it names a datagram socket the test binds in a fresh temporary directory,
 * each state must arrive byte for byte. When its socket is closed and unlinked, the call must fail
 * with the prefixed message.
 */
#include "pkg/systemd/notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(NotifyTest, SendsTheStateWhereTheManagerListensAndIsANoOpWithoutOne) {
  ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
  EXPECT_TRUE(kms::systemd::Notify("READY=1").ok());

  char dir_template[] = "/tmp/notify_test.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string path = dir + "/notify";
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path has a fixed size; copying at most one byte less keeps the zeroed last byte as the
  // terminator.
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // A five-second receive timeout makes recv fail instead of hanging when no datagram arrives, so
  // ASSERT_GT reports it.
  timeval timeout{5, 0};
  ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);

  ASSERT_EQ(setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
  for (const std::string state : {"READY=1", "STOPPING=1"}) {
    EXPECT_TRUE(kms::systemd::Notify(state).ok()) << state;
    char buf[64];
    const ssize_t n = recv(sock, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << state;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), state);
  }
  // A manager that went away is reported, not hidden.
  close(sock);
  unlink(path.c_str());
  const absl::Status gone = kms::systemd::Notify("READY=1");
  EXPECT_FALSE(gone.ok());
  // rfind at position 0 tests for the prefix only, so the reason after it may vary.
  EXPECT_EQ(gone.message().rfind("notify service manager: ", 0), 0u) << gone;
  unsetenv("NOTIFY_SOCKET");
  rmdir(dir.c_str());
}

}  // namespace
