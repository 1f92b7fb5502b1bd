// Duration notation of the configuration file ("30s", "1m30s", "1.5h", "-500ms"): a parser
// that turns such a text into a signed 64-bit count of nanoseconds. Stateless; safe from any
// thread.
#ifndef KMS_CONFIGS_DURATION_H_
#define KMS_CONFIGS_DURATION_H_

#include <chrono>
#include <string_view>

#include "absl/status/statusor.h"

namespace kms::configs {

// Parses an optional sign followed by one or more decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), e.g. "1h30m" or "-1.5s". The text "0" (with
// or without a sign) is zero; any other number needs a unit. Fractions below a nanosecond are
// cut toward zero. A total beyond the signed 64-bit range of nanoseconds is an error, as is
// anything else that does not follow the notation. The error text quotes the input.
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_DURATION_H_
