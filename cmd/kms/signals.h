// Termination signals as notifications for the entry point.
//
// Until NotifyTerminationSignals is called, SIGINT, SIGTERM and SIGABRT keep their default
// action and end the process at once. Afterwards each of them only queues a notification: the
// first one ends WaitTerminationSignal, the second makes LaterSignalFd readable (for a shutdown
// that a second signal may hurry), every later one is dropped. Without a wait on that
// descriptor a second signal during shutdown has no effect.
//
// Thread-safety: the signal may reach any thread, including threads started earlier; the
// handler only counts in a lock-free atomic and writes one byte to a pipe, both
// async-signal-safe.
// NotifyTerminationSignals and WaitTerminationSignal are called once each, from the main
// thread. The notification state is process-wide.
#ifndef KMS_CMD_KMS_SIGNALS_H_
#define KMS_CMD_KMS_SIGNALS_H_

#include "absl/status/status.h"

namespace kms::cmd {

// Switches SIGINT, SIGTERM and SIGABRT from their default action to notifications and
// unblocks them on the calling thread. Call once per process.
absl::Status NotifyTerminationSignals();

// Blocks until the first notified signal has arrived. Which signal it was is not reported.
absl::Status WaitTerminationSignal();

// After WaitTerminationSignal has returned: a descriptor that turns readable when another
// notified signal arrives (or has arrived already). The caller only polls it; -1 before
// NotifyTerminationSignals.
int LaterSignalFd();

}  // namespace kms::cmd

#endif  // KMS_CMD_KMS_SIGNALS_H_
