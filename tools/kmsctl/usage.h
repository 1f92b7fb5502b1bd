// kmsctl's help texts: the overview and one page per command. Stateless.
#ifndef KMS_TOOLS_KMSCTL_USAGE_H_
#define KMS_TOOLS_KMSCTL_USAGE_H_

#include <string>

namespace kms::kmsctl {

// `kmsctl --help`: the commands and the exit statuses.
std::string MainUsage();
// `kmsctl get --help`.
std::string GetUsage();
// `kmsctl health --help`.
std::string HealthUsage();
// `kmsctl check-config --help`.
std::string CheckConfigUsage();

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_USAGE_H_
