// `kmsctl check-config`: loads a configuration with the service's own loader and prints the
// effective settings, secrets masked. Reads the process environment, so it runs before any
// other thread of the process starts.
#ifndef KMS_TOOLS_KMSCTL_CHECK_CONFIG_COMMAND_H_
#define KMS_TOOLS_KMSCTL_CHECK_CONFIG_COMMAND_H_

#include <ostream>
#include <string>

namespace kms::kmsctl {

// Loads `path` and the environment as the service does. On success writes the settings to
// `out` (FormatConfig) and returns 0; otherwise writes "kmsctl: " and the loader's error
// chain, the text the service would print, to `err` and returns 1. No secret is written.
int RunCheckConfig(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_CHECK_CONFIG_COMMAND_H_
