// The waits of the shutdown sequence: a deadline a period after a start that never wraps, and
// a wait until something is done, the deadline passes, or a second signal arrives.
//
// Threads: stateless; WaitUntil blocks the calling thread (the main thread at shutdown) and
// calls `done` on it.
#ifndef KMS_INTERNAL_APP_SHUTDOWN_WAIT_H_
#define KMS_INTERNAL_APP_SHUTDOWN_WAIT_H_

#include <chrono>
#include <functional>

namespace kms::app {

using ShutdownClock = std::chrono::steady_clock;

// `start` + `period`, or the clock's last instant when the sum would not fit: a period too long
// for the clock means "no limit", never one that wraps into the past. A negative period counts
// as zero.
ShutdownClock::time_point SaturatingDeadline(ShutdownClock::time_point start,
                                             std::chrono::nanoseconds period);

// How a WaitUntil ended.
enum class WaitOutcome {
  kDone,         // `done` returned true
  kDeadline,     // the deadline passed first
  kInterrupted,  // `interrupt_fd` turned readable first (a second signal)
};

// Blocks until `done()` (when given) holds, `deadline` passes or `interrupt_fd` (when not -1)
// turns readable, checking each every few milliseconds; `done` is checked first, the deadline
// last. Never reads from `interrupt_fd`, so a later wait on it ends at once too.
WaitOutcome WaitUntil(ShutdownClock::time_point deadline, int interrupt_fd,
                      const std::function<bool()>& done = nullptr);

}  // namespace kms::app

#endif  // KMS_INTERNAL_APP_SHUTDOWN_WAIT_H_
