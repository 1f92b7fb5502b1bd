// Whole-file reads with Go-style error texts, bounded so that a huge file cannot make the
// process exhaust its memory; only a regular file is read (open_regular_file.h), so a path
// naming a pipe or a device fails at once. Stateless; safe from any thread.
#ifndef KMS_PKG_FILES_READ_FILE_H_
#define KMS_PKG_FILES_READ_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/secret/wiping_allocator.h"

namespace kms::files {

// The default bound of ReadFile: far above any certificate or key file.
inline constexpr std::size_t kDefaultMaxFileSize = 16 << 20;

// Returns the content of the regular file at `path`. Errors read "open PATH: <reason>" (e.g.
// "not a regular file (named pipe)"), "read PATH: <reason>" (e.g. "is a directory"), or
// "read PATH: file too large" when the file holds more than `max_size` bytes.
absl::StatusOr<std::string> ReadFile(std::string_view path,
                                     std::size_t max_size = kDefaultMaxFileSize);

// The same read for a file that holds secrets: the bytes go straight into `out`, whose every
// buffer is wiped when freed, and into no other memory. On error `out` is left empty.
absl::Status ReadSecretFile(std::string_view path, std::size_t max_size, secret::SecretString& out);

}  // namespace kms::files

#endif  // KMS_PKG_FILES_READ_FILE_H_
