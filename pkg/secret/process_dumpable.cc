/*
 * Wraps prctl(PR_SET_DUMPABLE, 0) and turns a failure's errno into a status naming the step.
 */
#include "pkg/secret/process_dumpable.h"

#include <sys/prctl.h>

#include <cerrno>

#include "pkg/errors/errors.h"

namespace kms::secret {

absl::Status MakeProcessNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return errors::OpError("make process non-dumpable", errno);
  }
  return absl::OkStatus();
}

}  // namespace kms::secret
