/*
 * Table-driven tests of ParseDuration. One table holds texts that must parse, each with its
 * nanosecond count. The other holds texts that must fail, each with its exact InvalidArgument
 * message. The accepted cases cover signed zero, both micro signs, cuts below a nanosecond and
 * both ends of the int64 range. The refused cases show which of the three message forms each
 * malformed input yields.
 */
#include "configs/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kms::configs {
namespace {

using std::chrono::nanoseconds;

// Unit sizes in nanoseconds for writing expected values; kHour is 3'600'000'000'000, well inside
// int64.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// Worked traces: in "0.000000000001h" the fraction is 1 over scale 10^12, and 1 ×
// 3'600'000'000'000 / 10^12 is cut to 3. "0.123456789123456789123s" keeps only 18 fraction digits,
// which gives 123'456'789. "2562047h47m16.854775807s" sums 9'223'369'200'000'000'000 +
// 2'820'000'000'000 + 16'854'775'807 to exactly INT64_MAX.
TEST(ParseDurationTest, Accepts) {
  const struct {
    std::string name;
    std::string input;
    std::int64_t want;
  } cases[] = {
      {"zero", "0", 0},
      {"signed zero", "-0", 0},
      {"plus zero", "+0", 0},
      {"zero with unit", "0s", 0},
      {"seconds", "30s", 30 * kSecond},
      {"minutes and seconds", "1m30s", 90 * kSecond},
      {"fraction of hours", "1.5h", 90 * kMinute},
      {"milliseconds", "500ms", 500'000'000},
      {"microseconds us", "7us", 7'000},
      {"microseconds micro sign", "7\xC2\xB5s", 7'000},
      {"microseconds greek mu", "7\xCE\xBCs", 7'000},
      {"nanoseconds", "12ns", 12},
      {"negative", "-1.5s", -1'500'000'000},
      {"plus sign", "+2m", 2 * kMinute},
      {"leading dot", ".5s", 500'000'000},
      {"trailing dot", "5.s", 5 * kSecond},
      {"units in any order", "1s1h", kHour + kSecond},
      {"repeated unit", "1s1s", 2 * kSecond},
      {"all units", "1h1m1s1ms1us1ns", kHour + kMinute + kSecond + 1'001'001},
      {"fraction below a nanosecond is cut", "1.9ns", 1},
      {"long fraction keeps precision", "0.123456789123456789123s", 123'456'789},
      {"fraction of an hour exact", "0.000000000001h", 3},
      {"leading zeros", "007s", 7 * kSecond},
      {"largest", "9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"largest in hours", "2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
      {"smallest", "-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  // ASSERT stops at the first case that fails to parse, because the next line dereferences got.
  // The case name labels each failure.
  for (const auto& c : cases) {
    const absl::StatusOr<nanoseconds> got = ParseDuration(c.input);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    EXPECT_EQ(got->count(), c.want) << c.name;
  }
}

// Worked traces: "9223372036854775808ns" totals exactly kLimit, which only a negative sign may
// take. "-9223372036854775809ns" passes kLimit while its digits are still being read. 2562048
// exceeds kLimit / 3'600'000'000'000, so "2562048h" fails. In "1s!" the unit is "s!", because a
// unit runs until the next digit or dot.
TEST(ParseDurationTest, Refuses) {
  const struct {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty", "", R"(time: invalid duration "")"},
      {"sign only", "-", R"(time: invalid duration "-")"},
      {"word", "soon", R"(time: invalid duration "soon")"},
      {"bare integer", "30", R"(time: missing unit in duration "30")"},
      {"bare fraction", "1.5", R"(time: missing unit in duration "1.5")"},
      {"unit without number", "s", R"(time: invalid duration "s")"},
      {"dot without digits", ".s", R"(time: invalid duration ".s")"},
      {"unknown unit", "3d", R"(time: unknown unit "d" in duration "3d")"},
      {"unit case matters", "3S", R"(time: unknown unit "S" in duration "3S")"},
      {"trailing garbage", "1s!", R"(time: unknown unit "s!" in duration "1s!")"},
      {"blank inside", "1s 2s", R"(time: unknown unit "s " in duration "1s 2s")"},
      {"leading blank", " 1s", R"(time: invalid duration " 1s")"},
      {"double sign", "--1s", R"(time: invalid duration "--1s")"},
      {"sign in the middle", "1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
      {"one past the largest", "9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"one below the smallest", "-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"overflow by unit", "2562048h", R"(time: invalid duration "2562048h")"},
      {"overflow by sum", "2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
      {"overflow by fraction", "2562047h47m16.854775808s",
       R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"huge number", "99999999999999999999999s",
       R"(time: invalid duration "99999999999999999999999s")"},
      {"control characters are escaped", "1\x1b[2J",
       R"(time: unknown unit "\x1b[" in duration "1\x1b[2J")"},
  };
  for (const auto& c : cases) {
    const absl::StatusOr<nanoseconds> got = ParseDuration(c.input);
    // The streamed count is evaluated only when the assertion fails, that is when got holds a
    // value, so got-> is valid there.
    ASSERT_FALSE(got.ok()) << c.name << ": got " << got->count();
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(std::string(got.status().message()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kms::configs
