/*
 * Checks DurationText against a table of durations and the exact Go text each must produce. The
 * table covers zero, units below one second, mixed hour, minute and second forms, fractional
 * seconds, a negative value and both ends of the int64 nanosecond range.
 */
#include "pkg/consul/duration_text.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::consul {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTextTest, ShortestExactGoForm) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // The two extreme cases differ in their last digit because int64 min is one nanosecond larger in
  // magnitude than max: 807 against 808 after the decimal point.
  const std::vector<Case> cases = {
      // The check's defaults, byte for byte as they have always been sent.
      {seconds(5), "5s"},
      {seconds(1), "1s"},
      {minutes(1), "1m"},
      {nanoseconds(0), "0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h"},
      {hours(1) + minutes(30), "1h30m"},
      {hours(1) + seconds(5), "1h5s"},
      {hours(72), "72h"},
      {minutes(1) + milliseconds(500), "1m0.5s"},
      {milliseconds(1500), "1.5s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(250), "250us"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // Each failure prints the input in nanoseconds, so a mismatch can be traced back to its case.
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count() << "ns";
}

}  // namespace
}  // namespace kms::consul
