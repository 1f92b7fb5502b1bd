/*
 * Converts an environment variable's text into a Config field, with the overload chosen by the
 * field's type. Each overload returns nothing on success or an error text, and writes the field
 * only on success. Text and locked-secret values always succeed. Booleans go through
 * text::ParseBool, integers through ParseInteger and durations through ParseDuration.
 */
#include "configs/env_value.h"

#include <algorithm>
#include <limits>

#include "absl/status/statusor.h"
#include "configs/duration.h"
#include "fmt/format.h"
#include "pkg/text/parse_bool.h"
#include "pkg/text/quote.h"

namespace kms::configs {
namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Decimal digits with an optional sign, within [lo, hi].
template <typename T>
std::optional<std::string> ParseInteger(std::string_view value, T& out) {
  // The accepted range is the type's range cut to the signed 32-bit range: std::int64_t gives
  // [-2147483648, 2147483647] and std::int8_t gives [-128, 127].
  const std::int64_t lo = std::max<std::int64_t>(std::numeric_limits<T>::min(), kInt32Min);
  const std::int64_t hi = std::min<std::int64_t>(std::numeric_limits<T>::max(), kInt32Max);
  std::string_view s = value;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  const char* problem = s.empty() ? "invalid syntax" : nullptr;
  // A negative number may reach one more in magnitude. For std::int8_t, "-128" ends at magnitude
  // 128 = -lo, while "128" exceeds hi and is out of range.
  const std::int64_t limit = negative ? -lo : hi;
  std::int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      problem = "invalid syntax";
      break;
    }
    // Keep scanning after an overflow: a later non-digit makes it a syntax error instead.
    if (magnitude <= limit) magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) problem = "value out of range";
  }
  if (problem != nullptr) {
    return fmt::format("strconv.ParseInt: parsing {}: {}", text::Quote(value), problem);
  }
  out = static_cast<T>(negative ? -magnitude : magnitude);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseEnvValue(std::string_view value, std::string& out) {
  out.assign(value);
  return std::nullopt;
}

std::optional<std::string> ParseEnvValue(std::string_view value, secret::LockedString& out) {
  out.assign(value);
  return std::nullopt;
}

std::optional<std::string> ParseEnvValue(std::string_view value, bool& out) {
  const std::optional<bool> parsed = text::ParseBool(value);
  if (!parsed) {
    return fmt::format("strconv.ParseBool: parsing {}: invalid syntax", text::Quote(value));
  }
  out = *parsed;
  return std::nullopt;
}

std::optional<std::string> ParseEnvValue(std::string_view value, std::int64_t& out) {
  return ParseInteger(value, out);
}

std::optional<std::string> ParseEnvValue(std::string_view value, std::int8_t& out) {
  return ParseInteger(value, out);
}

std::optional<std::string> ParseEnvValue(std::string_view value, std::chrono::nanoseconds& out) {
  absl::StatusOr<std::chrono::nanoseconds> d = ParseDuration(value);
  // ParseDuration's message is passed on unchanged, e.g. time: missing unit in duration "30".
  if (!d.ok()) return std::string(d.status().message());
  out = *d;
  return std::nullopt;
}

}  // namespace kms::configs
