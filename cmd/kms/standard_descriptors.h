// Standard descriptors that are open before anything else is. A process started with one of
// descriptors 0-2 closed (`kms >&-`) would hand that number to the next file it opens: the log
// file would then also receive every entry meant for standard output, or an event loop's
// descriptor would be written to as if it were standard output.
#ifndef KMS_CMD_KMS_STANDARD_DESCRIPTORS_H_
#define KMS_CMD_KMS_STANDARD_DESCRIPTORS_H_

#include "absl/status/status.h"

namespace kms::cmd {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed; open ones are left as
// they are. Call first thing in main, while the process has a single thread. Fails only when
// /dev/null cannot be opened ("open /dev/null: <reason>").
absl::Status OpenClosedStandardDescriptors();

}  // namespace kms::cmd

#endif  // KMS_CMD_KMS_STANDARD_DESCRIPTORS_H_
