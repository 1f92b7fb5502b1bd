// Keeps SIGPIPE from ending the process while the calling thread writes to peers that may have
// hung up. OpenSSL writes through write(2), which cannot be told MSG_NOSIGNAL, and changing the
// signal's disposition is not thread-safe; a SIGPIPE a write raises is directed at the writing
// thread, so blocking it there leaves it pending, and the guard discards it before the thread's
// mask is restored.
//
// One guard per scope on one thread: it blocks SIGPIPE for the calling thread only. A SIGPIPE
// already pending when the guard begins is someone else's and is left alone.
#ifndef KMS_PKG_SIGNALS_SIGPIPE_GUARD_H_
#define KMS_PKG_SIGNALS_SIGPIPE_GUARD_H_

#include <signal.h>

namespace kms::signals {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace kms::signals

#endif  // KMS_PKG_SIGNALS_SIGPIPE_GUARD_H_
