// The environment variables bound to Config fields, and their application over the values
// read from the file. Both come from the schema (config_schema.h). Reads the process
// environment without a lock, so it must run before other threads exist (NewConfig's case).
#ifndef KMS_CONFIGS_ENV_H_
#define KMS_CONFIGS_ENV_H_

#include <array>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "configs/config.h"
#include "configs/config_schema.h"

namespace kms::configs {

// The variables LoadEnv binds, in the order it applies them (the order of the fields).
inline constexpr auto kBoundVariables =
    BoundVariables<BoundCount(kConfigSchema, false)>(kConfigSchema);

// Applies kBoundVariables to their fields. An unset or empty variable leaves its field alone,
// and so does ZEVO_KMS_VERSION when the field is not empty: the file's version wins. Values
// parse as env_value.h says (ports: the signed 32-bit range; CONSUL_ENABLED and
// METRICS_ENABLED: 1 t T TRUE true True or 0 f F FALSE false False). Every variable is tried;
// if any fails, the error joins all failure texts with ". ", each naming the variable and its
// value (text variables, secrets included, cannot fail and are never quoted). Fields set
// before a failure keep their new values.
absl::Status LoadEnv(Config& config);

// The bound variables whose values `config`, loaded by NewConfig, carries: those set and
// non-empty, except ZEVO_KMS_VERSION when the version differs from it (the file's won).
std::set<std::string> VariablesInEffect(const Config& config);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_ENV_H_
