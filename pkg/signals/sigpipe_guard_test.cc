#include "pkg/signals/sigpipe_guard.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace kms::signals {
namespace {

bool Blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool Pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Writes to a pipe whose reading end is closed: EPIPE, with a SIGPIPE aimed at this thread.
int WriteToClosedPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  ::close(fds[0]);
  const char byte = 'x';
  const int err = ::write(fds[1], &byte, 1) < 0 ? errno : 0;
  ::close(fds[1]);
  return err;
}

// With SIGPIPE's default action (ending the process) in force, a write to a peer that hung up
// under the guard fails with EPIPE; the guard leaves the thread's mask as it found it and
// discards only the signal its own scope raised.
TEST(SigpipeGuardTest, WriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
  struct Case {
    std::string name;
    bool blocked_before;
    bool pending_before;  // a SIGPIPE raised (blocked) before the guard: not the guard's
  };
  const Case cases[] = {
      {"unblocked thread", false, false},
      {"caller blocks it", true, false},
      {"caller's signal pending", true, true},
  };
  auto* previous = std::signal(SIGPIPE, SIG_DFL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh thread, so every case starts from a known mask and nothing pending.
    std::thread([&c] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      if (c.blocked_before) pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      if (c.pending_before) pthread_kill(pthread_self(), SIGPIPE);
      {
        SigpipeGuard guard;
        EXPECT_TRUE(Blocked());
        EXPECT_EQ(WriteToClosedPipe(), EPIPE);
      }
      EXPECT_EQ(Blocked(), c.blocked_before);
      EXPECT_EQ(Pending(), c.pending_before);
      if (Pending()) {
        const timespec no_wait{};
        sigtimedwait(&pipe, nullptr, &no_wait);
      }
    }).join();
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace kms::signals
