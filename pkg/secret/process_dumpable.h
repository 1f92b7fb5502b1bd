// The process's dumpable flag, cleared so that its memory stays its own: no core file is
// written when it crashes, no process of the same user may attach to it with ptrace or read its
// memory, and its /proc/PID files (environ, maps, mem, ...) belong to root. Process-wide and
// inherited by threads; call once, first thing in main.
#ifndef KMS_PKG_SECRET_PROCESS_DUMPABLE_H_
#define KMS_PKG_SECRET_PROCESS_DUMPABLE_H_

#include "absl/status/status.h"

namespace kms::secret {

// Clears the dumpable flag (prctl PR_SET_DUMPABLE 0). Errors: "make process non-dumpable:
// <reason>".
absl::Status MakeProcessNonDumpable();

}  // namespace kms::secret

#endif  // KMS_PKG_SECRET_PROCESS_DUMPABLE_H_
