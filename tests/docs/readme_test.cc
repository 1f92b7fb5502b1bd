// The README's lists of settings and variables, checked against the configuration's schema, so
// that a setting added to the schema cannot be left out of them or listed with the wrong
// variable.
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "configs/config_schema.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace kms::configs {
namespace {

const std::string kReadme = kms::testing::ReadFile(std::string(KMS_SOURCE_DIR) + "/README.md");

// A setting: its YAML path ("grpc.tls.caFile") and its variable, or empty.
using Setting = std::pair<std::string, std::string>;

// Every field of `schema` below `prefix`, in field order.
template <typename Schema>
void CollectSettings(const Schema& schema, const std::string& prefix, std::vector<Setting>& out) {
  ForEachRow(schema, [&](const auto& row) {
    const std::string path = prefix + std::string(row.key);
    if constexpr (kIsSection<std::remove_cvref_t<decltype(row)>>) {
      CollectSettings(row.schema, path + ".", out);
    } else {
      out.emplace_back(path, row.env.variable != nullptr ? row.env.variable : "");
    }
  });
}

// The texts between backquotes in `cell` that match `pattern`.
std::vector<std::string> Quoted(std::string_view cell, const std::regex& pattern) {
  std::vector<std::string> out;
  const std::string text(cell);
  const std::regex quoted("`([^`]*)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    const std::string inner = (*it)[1];
    if (std::regex_match(inner, pattern)) out.push_back(inner);
  }
  return out;
}

const std::regex kKeyPath("[a-z][A-Za-z]*(\\.[a-z][A-Za-z]*)*");
const std::regex kVariable("[A-Z][A-Z0-9_]*");

// The rows of the table of settings: the YAML keys of the first column, the variables of the
// second.
std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> SettingsTable() {
  constexpr std::string_view kHeader = "| YAML key | Environment | Meaning |\n|---|---|---|\n";
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> rows;
  size_t at = kReadme.find(kHeader);
  if (at == std::string::npos) return rows;
  at += kHeader.size();
  while (at < kReadme.size() && kReadme[at] == '|') {
    const size_t end = kReadme.find('\n', at);
    const std::string line = kReadme.substr(at, end - at);
    at = end + 1;
    // "| keys | variables | meaning |"; no cell holds a "|".
    const size_t second = line.find('|', 1);
    const size_t third = second == std::string::npos ? second : line.find('|', second + 1);
    if (third == std::string::npos) {
      ADD_FAILURE() << "not a row of three cells: " << line;
      continue;
    }
    rows.emplace_back(Quoted(std::string_view(line).substr(0, second), kKeyPath),
                      Quoted(std::string_view(line).substr(second, third - second), kVariable));
  }
  return rows;
}

TEST(ReadmeTest, TheTableOfSettingsListsEverySettingWithItsVariable) {
  std::vector<Setting> settings;
  CollectSettings(kConfigSchema, "", settings);
  const auto rows = SettingsTable();
  ASSERT_FALSE(rows.empty()) << "no table of settings in the README";
  std::vector<std::string> listed;
  for (const auto& [keys, variables] : rows) {
    std::vector<std::string> bound;
    for (const std::string& key : keys) {
      listed.push_back(key);
      for (const auto& [path, variable] : settings) {
        if (path == key && !variable.empty()) bound.push_back(variable);
      }
    }
    EXPECT_EQ(variables, bound) << "the variables of " << ::testing::PrintToString(keys);
  }
  std::vector<std::string> want;
  for (const auto& [path, variable] : settings) want.push_back(path);
  EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(want))
      << "each setting once, and nothing the schema does not have";
}

// kmsctl's ENVIRONMENT section names the variables as its usage does: those that replace the
// file's value in field order, then those that only fill a gap.
TEST(ReadmeTest, KmsctlEnvironmentNamesEveryBoundVariable) {
  constexpr std::string_view kStart = "check-config reads ";
  const size_t begin = kReadme.find(kStart);
  ASSERT_NE(begin, std::string::npos);
  const size_t end = kReadme.find(" as the service does", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string text = kReadme.substr(begin + kStart.size(), end - begin - kStart.size());
  std::vector<std::string> named;
  const std::regex word("[A-Z][A-Z0-9_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator();
       ++it) {
    named.push_back(it->str());
  }
  std::vector<std::string> want;
  for (EnvRule rule : {EnvRule::kOverrides, EnvRule::kFillsGap}) {
    for (const EnvBinding& binding : kConfigBindings) {
      if (binding.rule == rule) want.emplace_back(binding.variable);
    }
  }
  EXPECT_EQ(named, want);
}

}  // namespace
}  // namespace kms::configs
