// Parsing one environment variable's value into a field, for each type a setting can have.
// Stateless; safe from any thread.
#ifndef KMS_CONFIGS_ENV_VALUE_H_
#define KMS_CONFIGS_ENV_VALUE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/secret/locked_string.h"

namespace kms::configs {

// Each overload stores `value`, parsed, in `out` and returns nothing, or leaves `out` alone
// and returns the reason it does not parse, which quotes the value. Text is taken unchanged
// and never fails. Truth values take 1 t T TRUE true True or 0 f F FALSE false False.
// Integers take an optional sign and decimal digits within the field's range, and never
// beyond the signed 32-bit range. Durations take the file's duration notation (duration.h).
std::optional<std::string> ParseEnvValue(std::string_view value, std::string& out);
std::optional<std::string> ParseEnvValue(std::string_view value, secret::LockedString& out);
std::optional<std::string> ParseEnvValue(std::string_view value, bool& out);
std::optional<std::string> ParseEnvValue(std::string_view value, std::int64_t& out);
std::optional<std::string> ParseEnvValue(std::string_view value, std::int8_t& out);
std::optional<std::string> ParseEnvValue(std::string_view value, std::chrono::nanoseconds& out);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_ENV_VALUE_H_
