#include "pkg/signals/sigpipe_guard.h"

#include <pthread.h>

#include <ctime>

namespace kms::signals {
namespace {

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  was_pending_ = SigpipePending();
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    // Bounded: a standard signal is pending at most once per thread and once per process.
    const timespec no_wait{};
    for (int i = 0; i < 2 && SigpipePending(); ++i) sigtimedwait(&pipe_, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kms::signals
