// Reading one secret value from a file of its own, the way service managers and orchestrators
// hand secrets to a process (systemd credentials, Kubernetes secret volumes, Docker secrets).
// The value goes straight from the file into locked, wiped memory (pkg/secret/locked_string.h)
// and nowhere else. Stateless; safe from any thread.
#ifndef KMS_PKG_FILES_SECRET_FILE_H_
#define KMS_PKG_FILES_SECRET_FILE_H_

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/secret/locked_string.h"

namespace kms::files {

// The most a secret file may hold: far above any key or token, small enough to lock.
inline constexpr std::size_t kMaxSecretFileSize = 4096;

// Reads the value held by the file at `path` into `out`: a regular file (symbolic links are
// followed, as secret volumes use them), of at most kMaxSecretFileSize bytes, that no one but
// its owner may write (a file others may write lets them swap the secret; read-only modes such
// as 0644 and 0444 are fine), holding something besides one trailing newline, which is not part
// of the value. Errors name the path and never the content: "open PATH: no such file or
// directory", "open PATH: not a regular file (named pipe)", "read PATH: file too large (at most
// 4096 bytes)", "PATH: writable by group or others (mode 0664): allow writing to the owner
// only", "PATH: file is empty". On error `out` is left empty.
absl::Status ReadSecretValueFile(std::string_view path, secret::LockedString& out);

}  // namespace kms::files

#endif  // KMS_PKG_FILES_SECRET_FILE_H_
