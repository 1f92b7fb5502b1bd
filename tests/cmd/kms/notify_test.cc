// The built kms binary telling a service manager how it is doing, as systemd's Type=notify
// expects: READY=1 once both listeners accept, STOPPING=1 when the termination signal arrives.
// The test plays the manager: a datagram socket named by NOTIFY_SOCKET.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/kms_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = KMS_BINARY;

class KmsNotifyTest : public kms::testing::TempDirTest {
 protected:
  KmsNotifyTest() : TempDirTest("kms_notify_test_") {}
};

// The next notice the service sends, waiting at most `seconds` (0: only what is there now);
// empty when none came.
std::string NextNotice(int sock, int seconds) {
  timeval timeout{seconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char buf[256];
  const ssize_t n = recv(sock, buf, sizeof(buf), seconds == 0 ? MSG_DONTWAIT : 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(KmsNotifyTest, ReadyOnceBothListenersAcceptAndStoppingAtTheSignal) {
  const std::string path = dir_ + "/notify";
  kms::testing::Fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(sock.get(), 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

  const int grpc_port = kms::testing::FreePort();
  const int http_port = kms::testing::FreePort();
  const std::string config =
      kms::testing::WriteKmsConfig(dir_, "1.0.0", "notify-test-secret", grpc_port, http_port);
  std::unique_ptr<kms::testing::KmsProcess> p = kms::testing::KmsProcess::Start(
      kBinary, {"-config", config},
      {{"RECORDS_PEPPER", "NotifyPepper01234567"}, {"NOTIFY_SOCKET", path}});
  ASSERT_NE(p, nullptr);

  ASSERT_EQ(NextNotice(sock.get(), 30), "READY=1") << p->Out() << p->Err();
  // Ready means serving: both ports accept at once, and the signals are handled.
  EXPECT_GE(kms::testing::Connect(grpc_port).get(), 0);
  EXPECT_GE(kms::testing::Connect(http_port).get(), 0);
  ASSERT_TRUE(p->WaitServing());

  p->Signal(SIGTERM);
  EXPECT_EQ(NextNotice(sock.get(), 30), "STOPPING=1");
  const kms::testing::ProcessOutcome o = p->Finish();
  EXPECT_TRUE(o.exited) << o.out << o.err;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("service manager")));
  // Nothing else was sent.
  EXPECT_EQ(NextNotice(sock.get(), 0), "");
}

}  // namespace
