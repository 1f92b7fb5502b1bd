/*
 * Applies the environment variables bound in kConfigSchema to a Config, wipes the secret ones from
 * the environment, and reports which ones took effect. LoadEnv and VariablesInEffect both walk the
 * schema through ForEachSetVariable. It recurses into required sections and passes each callback
 * the binding, the field and the non-empty value. WipeSecretVariables walks every section itself.
 */
#include "configs/env.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/strings/str_join.h"
#include "configs/config_schema.h"
#include "configs/env_value.h"
#include "fmt/format.h"
#include "pkg/secret/environment.h"

namespace kms::configs {
namespace {

// The value of `name`, or nothing when it is unset or empty.
std::optional<std::string_view> Lookup(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so VAR= never clears a field.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// Calls `f(binding, field, value)` for every bound field of `record` whose variable is set
// and non-empty, in field order. Optional sections hold no bindings (config_schema.h).
template <typename Schema, typename Record, typename F>
void ForEachSetVariable(const Schema& schema, Record& record, F&& f) {
  ForEachRow(schema, [&](const auto& row) {
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (kIsSection<Row>) {
      // Sections marked kOptional are skipped, so none of their fields are visited.
      if constexpr (!Row::kOptional) ForEachSetVariable(row.schema, record.*row.member, f);
    } else if (row.env.variable != nullptr) {
      if (const std::optional<std::string_view> value = Lookup(row.env.variable)) {
        f(row.env, record.*row.member, *value);
      }
    }
  });
}

// Whether a gap-filling variable must leave `field` as the file made it.
template <typename T>
bool FileWins(const EnvBinding& env, const T& field) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Only text fields can fill a gap; every other field type always takes the variable's value.
    return env.rule == EnvRule::kFillsGap && !field.empty();
  } else {
    return false;
  }
}

}  // namespace

absl::Status LoadEnv(Config& config) {
  std::vector<std::string> failures;
  ForEachSetVariable(
      kConfigSchema, config, [&](const EnvBinding& env, auto& field, std::string_view value) {
        if (FileWins(env, field)) return;
        // The overload chosen by the field's type returns an error text or nothing. On failure the
        // field keeps its value and the walk goes on, so all failures are reported together.
        if (std::optional<std::string> cause = ParseEnvValue(value, field)) {
          using Field = std::remove_cvref_t<decltype(field)>;
          failures.push_back(
              fmt::format("env: parse error on variable \"{}\" (field \"{}\" of type \"{}\"): "
                          "{}",
                          env.variable, env.field, kTypeName<Field>, *cause));
        }
      });
  if (failures.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrJoin(failures, ". "));
}

void WipeSecretVariables() {
  // A lambda cannot name itself, so it takes itself as self to recurse into every section,
  // optional ones included.
  auto wipe = [](const auto& self, const auto& schema) -> void {
    ForEachRow(schema, [&](const auto& row) {
      if constexpr (kIsSection<std::remove_cvref_t<decltype(row)>>) {
        self(self, row.schema);
      } else if (row.secret && row.env.variable != nullptr) {
        secret::WipeEnvironmentValue(row.env.variable);
      }
    });
  };
  wipe(wipe, kConfigSchema);
}

std::set<std::string> VariablesInEffect(const Config& config) {
  std::set<std::string> names;
  ForEachSetVariable(
      kConfigSchema, config, [&](const EnvBinding& env, const auto& field, std::string_view value) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
          // A gap-filling variable counts only when the field equals its value, as after the file
          // left the field empty.
          if (env.rule == EnvRule::kFillsGap && field != value) return;
        }
        names.insert(env.variable);
      });
  return names;
}

}  // namespace kms::configs
