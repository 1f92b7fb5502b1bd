// Opening a file named by an operator (a configuration, a certificate, a key) for reading, so
// that a wrong path cannot hang or flood the reader: a named pipe would block in open until a
// writer appears, a device such as /dev/zero never ends, and opening some devices has side
// effects. Only a regular file is opened, or the null device, which reads as an empty one.
// Stateless; safe from any thread.
#ifndef KMS_PKG_FILES_OPEN_REGULAR_FILE_H_
#define KMS_PKG_FILES_OPEN_REGULAR_FILE_H_

#include <string_view>

#include "absl/status/statusor.h"

namespace kms::files {

// Opens the regular file (or /dev/null) at `path` read-only (close-on-exec, blocking reads) and
// returns the descriptor, which the caller closes. Never blocks in open. Errors read "open PATH:
// <reason>"
// ("no such file or directory", "not a regular file (named pipe)", ...), or
// "read PATH: is a directory" for a directory, the error reading one has always given.
absl::StatusOr<int> OpenRegularFile(std::string_view path);

}  // namespace kms::files

#endif  // KMS_PKG_FILES_OPEN_REGULAR_FILE_H_
