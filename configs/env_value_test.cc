#include "configs/env_value.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::configs {
namespace {

using namespace std::chrono_literals;

// One value into a field of type T, starting from `initial`: either the parsed field or the
// failure text, and on failure the field untouched.
template <typename T>
struct Case {
  std::string value;
  T want;                    // the field afterwards
  std::string want_failure;  // empty: parses
};

template <typename T>
void ExpectParses(const std::vector<Case<T>>& cases, T initial) {
  for (const Case<T>& c : cases) {
    T field = initial;
    const std::optional<std::string> failure = ParseEnvValue(c.value, field);
    EXPECT_EQ(failure.value_or(""), c.want_failure) << c.value;
    EXPECT_EQ(field, c.want) << c.value;
  }
}

TEST(ParseEnvValueTest, Integers) {
  // Every integer field stays within the signed 32-bit range, and within its own.
  ExpectParses<std::int64_t>(
      {
          {"+80", 80, ""},
          {"-2147483648", -2147483648, ""},
          {"2147483647", 2147483647, ""},
          {"2147483648", 7, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
          {"99999999999999999999x", 7,
           R"(strconv.ParseInt: parsing "99999999999999999999x": invalid syntax)"},
          {"+", 7, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
          {"0x10", 7, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      },
      7);
  ExpectParses<std::int8_t>(
      {
          {"-128", -128, ""},
          {"127", 127, ""},
          {"128", 7, R"(strconv.ParseInt: parsing "128": value out of range)"},
          {"-129", 7, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      },
      7);
}

TEST(ParseEnvValueTest, TruthTextAndDurations) {
  ExpectParses<bool>(
      {
          {"T", true, ""},
          {"False", false, ""},
          {"on", true, R"(strconv.ParseBool: parsing "on": invalid syntax)"},
          {"tRUE", true, R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      },
      true);
  ExpectParses<std::string>({{" as is\t", " as is\t", ""}}, "file");
  ExpectParses<std::chrono::nanoseconds>(
      {
          {"1m30s", 90s, ""},
          {"-250ms", -250ms, ""},
          {"30", 1s, R"(time: missing unit in duration "30")"},
          {"soon", 1s, R"(time: invalid duration "soon")"},
      },
      1s);
}

}  // namespace
}  // namespace kms::configs
