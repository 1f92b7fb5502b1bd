// The effective configuration as text for operators: every setting of the schema
// (configs/config_schema.h) under the file's own key names, with the settings it marks secret
// (the master secret, the pepper and the Consul token) masked. Stateless; safe from any thread.
#ifndef KMS_TOOLS_KMSCTL_CONFIG_PRINTER_H_
#define KMS_TOOLS_KMSCTL_CONFIG_PRINTER_H_

#include <chrono>
#include <set>
#include <string>

#include "configs/config.h"

namespace kms::kmsctl {

// Shown in place of a non-empty secret. Nothing of the value, not even its length, is shown.
inline constexpr char kMasked[] = "<masked>";

// YAML-shaped text of `config`: texts quoted and escaped, secrets as kMasked (an empty
// Consul token as ""), durations in the file's notation, an absent TLS section as null.
// Lines whose value was taken from an environment variable named in `from_environment` end
// in "# from NAME". The instance identifier is left out: each load draws a new one.
std::string FormatConfig(const configs::Config& config,
                         const std::set<std::string>& from_environment);

// `d` in the notation the configuration file accepts, e.g. "0s", "1m30s", "1.5s", "250ms",
// "-2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_CONFIG_PRINTER_H_
