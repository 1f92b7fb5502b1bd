// Whole writes to a descriptor: the one write loop of the process. Stateless; any thread.
#ifndef KMS_PKG_FILES_WRITE_ALL_H_
#define KMS_PKG_FILES_WRITE_ALL_H_

#include <chrono>
#include <string_view>

#include "absl/status/status.h"

namespace kms::files {

// Writes all of `data` to `fd`, retrying after EINTR and continuing after a partial write.
// Errors read "write NAME: REASON" (e.g. "write /dev/stdout: broken pipe"), or
// "write NAME: short write" when the descriptor takes nothing.
absl::Status WriteAll(int fd, std::string_view data, std::string_view name);

// Writes `data` as WriteAll does, but never waits on the reader longer than `limit` in all: a
// pipe, terminal or socket whose reader has stopped fails with "write NAME: i/o timeout", and
// whatever was not written by then is lost. A regular file or block device is written as
// WriteAll does. The descriptor's own flags are left alone (other processes may share them):
// a pipe or terminal is written through a non-blocking descriptor of its own on the same
// object, a socket with MSG_DONTWAIT.
absl::Status WriteAllWithin(int fd, std::string_view data, std::string_view name,
                            std::chrono::milliseconds limit);

}  // namespace kms::files

#endif  // KMS_PKG_FILES_WRITE_ALL_H_
