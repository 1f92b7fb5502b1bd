/*
 * Pins the exact text GoDurationText writes in both styles, from zero and single nanoseconds
 * through each unit boundary to both ends of the 64-bit range. The first table compares the two
 * styles side by side. The second checks the shortest form alone, the one sent as check durations.
 */
#include "pkg/timefmt/go_duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::timefmt {
namespace {

using namespace std::chrono_literals;

// The two spellings differ only in the zero parts from one second on; both read back to the
// same value in Go.
TEST(GoDurationTextTest, ShortestAndStringSpellings) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string shortest;
    std::string string;
  };
  // Below one minute both styles agree, and a negative value only gains a sign, since its
  // magnitude is formatted the same way.
  const std::vector<Case> cases = {
      {0ns, "0s", "0s"},
      {7ns, "7ns", "7ns"},
      {1500ns, "1.5us", "1.5us"},
      {-500ms, "-500ms", "-500ms"},
      {1s, "1s", "1s"},
      {1500ms, "1.5s", "1.5s"},
      {1min, "1m", "1m0s"},
      {1min + 500ms, "1m0.5s", "1m0.5s"},
      {1h, "1h", "1h0m0s"},
      {1h + 5s, "1h5s", "1h0m5s"},
      {-(1h + 30min), "-1h30m", "-1h30m0s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s", "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GoDurationText(c.d, GoDurationStyle::kShortest), c.shortest) << c.d.count();
    EXPECT_EQ(GoDurationText(c.d, GoDurationStyle::kString), c.string) << c.d.count();
  }
}

// The Consul check's durations are sent in the shortest form.
TEST(GoDurationTextTest, ShortestExactGoForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The fractional cases check Decimal's trimming: trailing zeros are dropped (1.5s), while inner
  // zeros stay (1.000000001s).
  const std::vector<Case> cases = {
      // The check's defaults, byte for byte as they have always been sent.
      {std::chrono::seconds(5), "5s"},
      {std::chrono::seconds(1), "1s"},
      {std::chrono::minutes(1), "1m"},
      {std::chrono::nanoseconds(0), "0s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::hours(1), "1h"},
      {std::chrono::hours(1) + std::chrono::minutes(30), "1h30m"},
      {std::chrono::hours(1) + std::chrono::seconds(5), "1h5s"},
      {std::chrono::hours(72), "72h"},
      {std::chrono::minutes(1) + std::chrono::milliseconds(500), "1m0.5s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::seconds(1) + std::chrono::nanoseconds(1), "1.000000001s"},
      {std::chrono::milliseconds(500), "500ms"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {std::chrono::microseconds(250), "250us"},
      {std::chrono::nanoseconds(1), "1ns"},
      {std::chrono::nanoseconds(999), "999ns"},
      {-std::chrono::seconds(90), "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The two extremes test the unsigned negation: the most negative count prints one nanosecond
  // more than the most positive, ending in 808s against 807s.
  for (const auto& c : cases)
    EXPECT_EQ(GoDurationText(c.d, GoDurationStyle::kShortest), c.want) << c.d.count() << "ns";
}

}  // namespace
}  // namespace kms::timefmt
