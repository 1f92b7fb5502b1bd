// `kmsctl check-config`: loads a configuration with the service's own loader and prints the
// effective settings, secrets masked. Reads the process environment, so it runs before any
// other thread of the process starts.
#ifndef KMS_TOOLS_KMSCTL_CHECK_CONFIG_COMMAND_H_
#define KMS_TOOLS_KMSCTL_CHECK_CONFIG_COMMAND_H_

#include <ostream>
#include <string>

namespace kms::kmsctl {

// Loads `path` and the environment as the service does, secret files included, then makes
// every check the start makes before it opens a socket or writes a file (app::CheckStart):
// the TLS files and their certificates' validity, the Consul client's settings and token file,
// consul.serviceAddress. On success writes the settings to `out` (FormatConfig), and what the
// start would warn about to `err` as "kmsctl: warning: ...", and returns 0. Otherwise writes
// "kmsctl: " and each failure, in the text the service would print, to `err` and returns 1.
// Opens no socket, writes no file, and writes no secret.
int RunCheckConfig(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_CHECK_CONFIG_COMMAND_H_
