// The built kms binary with its standard output on a pipe that nobody reads: it must keep
// answering on both ports, log what it can once the pipe drains, and stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/support/child_process.h"
#include "tests/support/kms_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

const std::string kBinary = KMS_BINARY;

using kms::testing::Connect;
using kms::testing::Fd;
using kms::testing::FreePort;

// Sends `request` and reads until `want` bytes arrived, the peer closed, or `bound` passed.
std::string Exchange(int port, const std::string& request, size_t want,
                     std::chrono::milliseconds bound) {
  Fd fd = Connect(port);
  if (fd.get() < 0) return "";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string got;
  const auto deadline = Clock::now() + bound;
  while (got.size() < want && Clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The first frame a gRPC server sends on a plain HTTP/2 connection is its SETTINGS frame
// (type 4 in the fifth byte of the frame header).
bool GrpcAnswers(int port, std::chrono::milliseconds bound) {
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  hello += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // empty SETTINGS
  const std::string got = Exchange(port, hello, 9, bound);
  return got.size() >= 9 && got[3] == '\x04';
}

::testing::AssertionResult ServiceInfoAnswers(int port, std::chrono::milliseconds bound) {
  const std::string got =
      Exchange(port, "GET /service-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
               12, bound);
  if (got.rfind("HTTP/1.1 200", 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "/service-info answered \"" << got << "\"";
}

// Number of descriptors `pid` holds now.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Everything readable on `fd` now, without waiting.
std::string ReadAvailable(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class BlockedStdoutTest : public kms::testing::TempDirTest {
 protected:
  BlockedStdoutTest() : TempDirTest("kms_blocked_stdout_") {}
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    TempDirTest::TearDown();
  }

  // Starts kms on free ports (grpc_port_, http_port_) with standard output on a new pipe whose
  // ends the test holds (read_end_, write_end_) and standard error in a file; debug logging.
  void StartOnPipe() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = Fd(fds[0]);
    write_end_ = Fd(fds[1]);
    grpc_port_ = FreePort();
    http_port_ = FreePort();
    ASSERT_NO_FATAL_FAILURE(Start(write_end_.get(), grpc_port_, http_port_));
  }

  // Starts kms with standard output on `out` and standard error in a file; debug logging.
  void Start(int out, int grpc_port, int http_port) {
    const std::string config = kms::testing::WriteKmsConfig(
        dir_, "1.0.0", "blocked-stdout-test-secret", grpc_port, http_port, "log: {level: -1}\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = 0;
    pid_ = kms::testing::Spawn(kBinary, {"-config", config},
                               {{"RECORDS_PEPPER", "TestPepper0123456789"}}, &actions, &rc);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "spawn " << kBinary << ": " << std::strerror(rc);
  }

  // Waits (bounded) until both ports answer requests. Answers also mean that the service has
  // set up its event loops and taken every connection made so far, so only connections made
  // later meet a descriptor limit.
  bool WaitServing(int grpc_port, int http_port) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (Connect(grpc_port).get() >= 0 && Connect(http_port).get() >= 0 &&
          GrpcAnswers(grpc_port, std::chrono::seconds(5)) &&
          ServiceInfoAnswers(http_port, std::chrono::seconds(5))) {
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends SIGTERM and waits up to `bound` for the end; the exit status, or -1 when the process
  // did not end by exit in time (it is then killed by TearDown).
  int Terminate(std::chrono::milliseconds bound) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Lowers the running child's descriptor limit to the descriptors it has open, so its next
  // accept fails; `original` receives the limit to restore.
  void LimitDescriptorsToOpenOnes(rlimit* original) {
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, original), 0) << std::strerror(errno);
    rlimit low = *original;
    low.rlim_cur = static_cast<rlim_t>(OpenDescriptors(pid_));
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  }

  pid_t pid_ = -1;
  Fd read_end_, write_end_;
  int grpc_port_ = -1, http_port_ = -1;
};

TEST_F(BlockedStdoutTest, ServesAndStopsWhileNobodyReadsStdout) {
  ASSERT_NO_FATAL_FAILURE(StartOnPipe());
  ASSERT_TRUE(WaitServing(grpc_port_, http_port_)) << "kms did not start";

  // Fill what is left of the pipe through a description of this test's own, so that the
  // child's descriptor keeps its blocking mode.
  Fd filler(::open(("/proc/self/fd/" + std::to_string(write_end_.get())).c_str(),
                   O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(filler.get(), 0) << std::strerror(errno);
  write_end_.reset();
  const std::string fill_line(63, '#');
  const std::string fill = [&] {
    std::string s;
    while (s.size() < 4096) s += fill_line + "\n";
    return s;
  }();
  while (::write(filler.get(), fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  while (::write(filler.get(), "\n", 1) > 0) {
  }

  // Out of descriptors, the gRPC loop reports every failed accept: entries that the pipe cannot
  // take. The limit is set on the running child, then lifted again.
  rlimit original{};
  if (!kms::testing::CanSeeDescriptors(pid_)) GTEST_SKIP() << kms::testing::kNotDumpableSkip;
  ASSERT_NO_FATAL_FAILURE(LimitDescriptorsToOpenOnes(&original));
  {
    std::vector<Fd> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(Connect(grpc_port_));
    // Long enough for several accept attempts (the first back-off is a few milliseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);
  }

  EXPECT_TRUE(GrpcAnswers(grpc_port_, std::chrono::seconds(5))) << "gRPC port does not answer";
  EXPECT_TRUE(ServiceInfoAnswers(http_port_, std::chrono::seconds(5)));

  // Nobody has read anything yet: stopping must not wait for a reader.
  const auto before = Clock::now();
  EXPECT_EQ(Terminate(std::chrono::seconds(10)), 0) << "no clean exit after SIGTERM";
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
  filler.reset();

  // What did reach the pipe is whole lines: the filler, then JSON entries (including a report
  // of the entries that were dropped, if any reached the pipe after it drained).
  const std::string out = ReadAvailable(read_end_.get());
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line == fill_line || line[0] == '\xe2') continue;  // filler, http banner
    EXPECT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
  }
}

// With a reader, the same setup gives the accept warnings the first case relies on, and the
// shutdown report of the unflushable pipe.
TEST_F(BlockedStdoutTest, AcceptWarningsReachAReader) {
  ASSERT_NO_FATAL_FAILURE(StartOnPipe());
  write_end_.reset();
  ASSERT_TRUE(WaitServing(grpc_port_, http_port_)) << "kms did not start";
  std::string out = ReadAvailable(read_end_.get());

  // Out of descriptors while the pipe is read: the accept warnings arrive.
  rlimit original{};
  if (!kms::testing::CanSeeDescriptors(pid_)) GTEST_SKIP() << kms::testing::kNotDumpableSkip;
  ASSERT_NO_FATAL_FAILURE(LimitDescriptorsToOpenOnes(&original));
  {
    // Descriptors the service was still closing when they were counted (the readiness probes'
    // connections) let a few accepts through, so connections keep coming until one fails.
    std::vector<Fd> waiting;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (out.find("accept tcp") == std::string::npos && Clock::now() < deadline) {
      if (waiting.size() < 64) waiting.push_back(Connect(grpc_port_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out += ReadAvailable(read_end_.get());
    }
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);
  }
  EXPECT_THAT(out, HasSubstr("accept tcp"));
  EXPECT_EQ(Terminate(std::chrono::seconds(10)), 0);
  out += ReadAvailable(read_end_.get());
  EXPECT_THAT(out, HasSubstr("failed to sync logger: sync /dev/stdout: invalid argument"));
}

}  // namespace
