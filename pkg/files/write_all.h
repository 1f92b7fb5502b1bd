// Whole writes to a descriptor: the one write loop of the process. Stateless; any thread.
#ifndef KMS_PKG_FILES_WRITE_ALL_H_
#define KMS_PKG_FILES_WRITE_ALL_H_

#include <string_view>

#include "absl/status/status.h"

namespace kms::files {

// Writes all of `data` to `fd`, retrying after EINTR and continuing after a partial write.
// Errors read "write NAME: REASON" (e.g. "write /dev/stdout: broken pipe"), or
// "write NAME: short write" when the descriptor takes nothing.
absl::Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace kms::files

#endif  // KMS_PKG_FILES_WRITE_ALL_H_
