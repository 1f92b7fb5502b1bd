#include "cmd/kms/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "pkg/errors/errors.h"

namespace kms::cmd {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGABRT};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// Process-wide notification state, touched by the signal handler.
std::atomic<int> notify_write_fd{-1};
std::atomic<int> notified{0};  // signals seen; only the first two are written to the pipe
int notify_read_fd = -1;

extern "C" void OnTerminationSignal(int) {
  if (notified.fetch_add(1) >= 2) return;
  const int saved = errno;
  const char byte = 1;
  // The pipe never holds more than two bytes and is non-blocking; a failed write leaves nothing
  // better to do here.
  [[maybe_unused]] ssize_t n = ::write(notify_write_fd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

absl::Status NotifyTerminationSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::OpError("create signal pipe", errno);
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    return errors::OpError("set signal pipe non-blocking", errno);
  }
  notify_read_fd = fds[0];
  notify_write_fd.store(fds[1]);

  struct sigaction action = {};
  action.sa_handler = OnTerminationSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) {
    sigaddset(&action.sa_mask, sig);
    sigaddset(&set, sig);
  }
  for (int sig : kSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) return errors::OpError("sigaction", errno);
  }
  // A parent may have started us with these signals blocked; the main thread must take them.
  if (int err = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); err != 0) {
    return errors::OpError("unblock signals", err);
  }
  return absl::OkStatus();
}

absl::Status WaitTerminationSignal() {
  char byte;
  for (;;) {
    ssize_t n = ::read(notify_read_fd, &byte, 1);
    if (n == 1) return absl::OkStatus();
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errors::OpError("wait for signal", errno)
                 : absl::InternalError("wait for signal: signal pipe closed");
  }
}

int LaterSignalFd() { return notify_read_fd; }

}  // namespace kms::cmd
