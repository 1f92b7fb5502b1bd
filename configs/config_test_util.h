// Test support: a one-line rendering of every Config field, so that tests compare whole
// records and a failure shows the difference. It walks the schema, so a new setting is
// compared without a change here. Prints secrets; for tests only.
#ifndef KMS_CONFIGS_CONFIG_TEST_UTIL_H_
#define KMS_CONFIGS_CONFIG_TEST_UTIL_H_

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "configs/config.h"
#include "configs/config_schema.h"

namespace kms::configs {

inline std::string DumpValue(const std::string& v) { return v; }
inline std::string DumpValue(const secret::LockedString& v) { return std::string(v.view()); }
inline std::string DumpValue(bool v) { return v ? "true" : "false"; }
inline std::string DumpValue(std::int64_t v) { return std::to_string(v); }
inline std::string DumpValue(std::int8_t v) { return std::to_string(v); }
inline std::string DumpValue(std::chrono::nanoseconds v) {
  return std::to_string(v.count()) + "ns";
}

// Renders every field of `record` as key=value, sections in braces, an absent one as "none".
template <typename Schema, typename Record>
std::string DumpFields(const Schema& schema, const Record& record) {
  std::string out;
  ForEachRow(schema, [&](const auto& row) {
    out += out.empty() ? "" : " ";
    out += std::string(row.key) + "=";
    const auto& value = record.*row.member;
    if constexpr (!kIsSection<std::remove_cvref_t<decltype(row)>>) {
      out += DumpValue(value);
    } else if constexpr (!std::remove_cvref_t<decltype(row)>::kOptional) {
      out += "{" + DumpFields(row.schema, value) + "}";
    } else {
      out += value ? "{" + DumpFields(row.schema, *value) + "}" : "none";
    }
  });
  return out;
}

// Renders every field of `c` except service_node_id, which is random.
inline std::string Dump(const Config& c) { return DumpFields(kConfigSchema, c); }

}  // namespace kms::configs

#endif  // KMS_CONFIGS_CONFIG_TEST_UTIL_H_
