// The application of the environment variables bound to Config fields over the values read from
// the file; the bindings come from the schema (config_schema.h). Reads the process
// environment without a lock, so it must run before other threads exist (NewConfig's case).
#ifndef KMS_CONFIGS_ENV_H_
#define KMS_CONFIGS_ENV_H_

#include <set>
#include <string>

#include "absl/status/status.h"
#include "configs/config.h"

namespace kms::configs {

// Applies the variables the schema binds to their fields, in the order of the fields. An unset or
// empty variable leaves its field alone, and so does ZEVO_KMS_VERSION when the field is not empty:
// the file's version wins. Values parse as env_value.h says (ports: the signed 32-bit range;
// CONSUL_ENABLED and METRICS_ENABLED: 1 t T TRUE true True or 0 f F FALSE false False). Every
// variable is tried; if any fails, the error joins all failure texts with ". ", each naming the
// variable and its value (text variables, secrets included, cannot fail and are never quoted).
// Fields set before a failure keep their new values.
absl::Status LoadEnv(Config& config);

// Overwrites, in the process's environment block, the values of the variables bound to secret
// settings (RECORDS_MASTER_KEY_SECRET, RECORDS_PEPPER, CONSUL_TOKEN), so that neither
// /proc/PID/environ nor a child shows them (secret::WipeEnvironmentValue). For the service, once
// NewConfig has read them; same threading rule as LoadEnv.
void WipeSecretVariables();

// The bound variables whose values `config`, loaded by NewConfig, carries: those set and
// non-empty, except ZEVO_KMS_VERSION when the version differs from it (the file's won).
std::set<std::string> VariablesInEffect(const Config& config);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_ENV_H_
