// The environment variables bound to Config fields, and their application over the values
// read from the file. Reads the process environment without a lock, so it must run before
// other threads exist (NewConfig's case).
#ifndef KMS_CONFIGS_ENV_H_
#define KMS_CONFIGS_ENV_H_

#include <array>

#include "absl/status/status.h"
#include "configs/config.h"

namespace kms::configs {

// The variables LoadEnv binds, in the order it applies them (the order of the fields).
inline constexpr std::array<const char*, 11> kBoundVariables = {"ZEVO_KMS_VERSION",
                                                                "RECORDS_MASTER_KEY_SECRET",
                                                                "RECORDS_PEPPER",
                                                                "HTTP_HOST",
                                                                "HTTP_PORT",
                                                                "GRPC_HOST",
                                                                "GRPC_PORT",
                                                                "CONSUL_ENABLED",
                                                                "CONSUL_AGENT_HTTP_ADDR",
                                                                "CONSUL_TOKEN",
                                                                "METRICS_ENABLED"};

// Applies kBoundVariables to their fields. An unset or empty variable leaves its field alone;
// text is taken unchanged; ports take an optional sign and decimal digits within the signed
// 32-bit range; CONSUL_ENABLED and METRICS_ENABLED take 1 t T TRUE true True or
// 0 f F FALSE false False. Every variable is tried; if any fails, the error joins all failure
// texts with ". ", each naming the variable and its value (text variables, secrets included,
// cannot fail and are never quoted). Fields set before a failure keep their new values.
absl::Status LoadEnv(Config& config);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_ENV_H_
