#include "configs/env.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs/quote.h"
#include "fmt/format.h"

namespace kms::configs {
namespace {

// The value of `name`, or nothing when it is unset or empty.
std::optional<std::string_view> Lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

std::string ParseFailure(const char* name, std::string_view field, std::string_view type,
                         std::string_view cause) {
  return fmt::format("env: parse error on variable \"{}\" (field \"{}\" of type \"{}\"): {}", name,
                     field, type, cause);
}

// Decimal digits with an optional sign, within the signed 32-bit range.
void Port(const char* name, std::int64_t& out, std::vector<std::string>& failures) {
  const std::optional<std::string_view> value = Lookup(name);
  if (!value) return;
  std::string_view s = *value;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  const char* problem = s.empty() ? "invalid syntax" : nullptr;
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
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
    failures.push_back(
        ParseFailure(name, "Port", "int64",
                     fmt::format("strconv.ParseInt: parsing {}: {}", Quote(*value), problem)));
    return;
  }
  out = negative ? -magnitude : magnitude;
}

void Truth(const char* name, bool& out, std::vector<std::string>& failures) {
  const std::optional<std::string_view> value = Lookup(name);
  if (!value) return;
  const std::string_view s = *value;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
  } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
  } else {
    failures.push_back(
        ParseFailure(name, "Enabled", "bool",
                     fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s))));
  }
}

void Text(const char* name, std::string& out) {
  if (const std::optional<std::string_view> value = Lookup(name)) out.assign(*value);
}

}  // namespace

absl::Status LoadEnv(Config& config) {
  std::vector<std::string> failures;
  Text("ZEVO_KMS_VERSION", config.ServiceVersion);
  Text("RECORDS_MASTER_KEY_SECRET", config.RecordsMasterKeySecret);
  Text("RECORDS_PEPPER", config.RecordsPepper);
  Text("HTTP_HOST", config.HTTP.Host);
  Port("HTTP_PORT", config.HTTP.Port, failures);
  Text("GRPC_HOST", config.GRPC.Host);
  Port("GRPC_PORT", config.GRPC.Port, failures);
  Truth("CONSUL_ENABLED", config.Consul.Enabled, failures);
  Text("CONSUL_AGENT_HTTP_ADDR", config.Consul.AgentHTTPAddr);
  Text("CONSUL_TOKEN", config.Consul.Token);
  Truth("METRICS_ENABLED", config.Metrics.Enabled, failures);
  if (failures.empty()) return absl::OkStatus();
  std::string text = failures[0];
  for (std::size_t i = 1; i < failures.size(); ++i) {
    text += ". ";
    text += failures[i];
  }
  return absl::InvalidArgumentError(text);
}

}  // namespace kms::configs
