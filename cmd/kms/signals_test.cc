#include "cmd/kms/signals.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kms::cmd {
namespace {

// Each case runs in a child process of its own: the notification state is process-wide and
// one-shot, and a wrong disposition kills the process.
class SignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Guards a case against waiting forever when no notification arrives: SIGALRM's default
// action ends the child, and the case fails on its exit status.
void GuardAgainstHang() { ::alarm(30); }

// In a death test's child: sets up the notification, or ends the child with status 10.
void NotifyOrExit() {
  if (!NotifyTerminationSignals().ok()) ::_exit(10);
}

// In a death test's child: waits for a termination signal, or ends the child with status 11.
void WaitOrExit() {
  if (!WaitTerminationSignal().ok()) ::_exit(11);
}

// Blocks `signals` on the calling thread.
void BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocks the calling thread until the process ends.
void BlockForever() {
  for (;;) ::pause();
}

TEST_F(SignalsDeathTest, DefaultActionBeforeNotify) {
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) {
    // The child inherits ignored signals across its exec, and a test run started as a
    // background job ignores SIGINT; what the child does with the default is what is tested.
    std::signal(sig, SIG_DFL);
    EXPECT_EXIT(
        {
          // The child also starts with the signal mask of whatever spawned it (valgrind blocks
          // every signal there).
          sigset_t none;
          sigemptyset(&none);
          pthread_sigmask(SIG_SETMASK, &none, nullptr);
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), "")
        << strsignal(sig);
  }
}

TEST_F(SignalsDeathTest, NotifiedSignalsEndTheWaitOnce) {
  struct Case {
    std::string name;
    std::vector<int> before;  // sent before the wait
    std::vector<int> after;   // sent once the wait has returned
  };
  const std::vector<Case> cases = {
      {"interrupt", {SIGINT}, {}},
      {"terminate", {SIGTERM}, {}},
      {"abort", {SIGABRT}, {}},
      {"interrupt twice", {SIGINT, SIGINT}, {}},
      {"all three", {SIGTERM, SIGABRT, SIGINT}, {}},
      {"more during shutdown", {SIGINT}, {SIGINT, SIGTERM, SIGABRT}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          GuardAgainstHang();
          NotifyOrExit();
          for (int sig : c.before) ::raise(sig);
          WaitOrExit();
          for (int sig : c.after) ::raise(sig);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// Exit codes: 0 when LaterSignalFd's readiness matched `want_later` after `before` signals, a
// wait, and `after` signals.
TEST_F(SignalsDeathTest, LaterSignalFdTurnsReadableOnlyForASecondSignal) {
  struct Case {
    std::string name;
    std::vector<int> before;
    std::vector<int> after;
    bool want_later;
  };
  const std::vector<Case> cases = {
      {"one signal", {SIGTERM}, {}, false},
      {"second during the wait's aftermath", {SIGTERM}, {SIGINT}, true},
      {"two before the wait", {SIGINT, SIGTERM}, {}, true},
      {"many", {SIGTERM}, {SIGTERM, SIGINT, SIGABRT, SIGTERM}, true},
  };
  for (const auto& c : cases) {
    const auto run = [&c] {
      GuardAgainstHang();
      NotifyOrExit();
      for (int sig : c.before) ::raise(sig);
      WaitOrExit();
      for (int sig : c.after) ::raise(sig);
      pollfd p{LaterSignalFd(), POLLIN, 0};
      const bool later = ::poll(&p, 1, 0) == 1;
      ::_exit(later == c.want_later ? 0 : 12);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

TEST_F(SignalsDeathTest, SignalFromAnotherThreadWhileWaiting) {
  EXPECT_EXIT(
      {
        GuardAgainstHang();
        NotifyOrExit();
        std::thread([] { ::kill(::getpid(), SIGTERM); }).detach();
        WaitOrExit();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, ThreadsStartedEarlierOnlyQueue) {
  // The main thread blocks the signals, so the kernel must hand them to a thread that existed
  // before notification was set up; that thread must queue them, not die of them.
  EXPECT_EXIT(
      {
        GuardAgainstHang();
        std::thread(BlockForever).detach();
        NotifyOrExit();
        BlockSignals({SIGINT, SIGTERM});
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        WaitOrExit();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, InheritedBlockedSignalIsTaken) {
  EXPECT_EXIT(
      {
        GuardAgainstHang();
        BlockSignals({SIGTERM});
        ::raise(SIGTERM);  // stays pending
        NotifyOrExit();
        WaitOrExit();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kms::cmd
