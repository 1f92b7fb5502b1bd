/*
 * Checks each of the four layouts along two paths that must agree: AppendLocalTime with a runtime
 * Layout, and WriteLocalTime instantiated for that layout as a compile-time constant. It also
 * covers the year and offset corners and instants resolved under zone rules set through TZ. Each
 * table runs its cases under SCOPED_TRACE, so a failure names its case.
 */
#include "pkg/timefmt/local_time.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/timefmt/testing/local_time_testing.h"

namespace kms::timefmt {
namespace {

using ::kms::timefmt::testing::kInstant;
using ::kms::timefmt::testing::MakeTm;
using ::kms::timefmt::testing::ScopedTz;

// What WriteLocalTime writes for `layout`, one of the four it is built for, plus the zone name
// that AppendLocalTime adds after it.
std::string Written(const std::tm& local, long nanosecond, const Layout& layout) {
  // The four constants differ in at least one field, so at most one branch below matches. A layout
  // matching none leaves end at buf, and only the zone name, if any, is returned.
  const auto is = [&](const Layout& l) {
    return layout.date_time_separator == l.date_time_separator && layout.fraction == l.fraction &&
           layout.zone == l.zone;
  };
  char buf[kMaxWrittenSize];
  char* end = buf;
  if (is(kRfc3339)) end = WriteLocalTime<kRfc3339>(local, nanosecond, buf);
  if (is(kRfc3339Nano)) end = WriteLocalTime<kRfc3339Nano>(local, nanosecond, buf);
  if (is(kLogStamp)) end = WriteLocalTime<kLogStamp>(local, nanosecond, buf);
  if (is(kGoDefault)) end = WriteLocalTime<kGoDefault>(local, nanosecond, buf);
  std::string out(buf, end);
  // This follows AppendLocalTime's rule for the zone name, so one expected string serves both
  // paths.
  if (layout.zone == Zone::kNumericAndName && local.tm_zone != nullptr) out += local.tm_zone;
  return out;
}

// Each layout as its caller uses it: the log's stamps, the reports of failed log writes, the
// registration's deploy time and the HTTP endpoint's framework lines.
TEST(AppendLocalTimeTest, LayoutsOfEveryCaller) {
  struct Case {
    std::string name;
    std::tm local;
    long nanosecond;
    Layout layout;
    std::string want;
  };
  const std::tm east = MakeTm(2024, 3, 5, 14, 7, 21, 3 * 3600, "MSK");
  const std::tm utc = MakeTm(2024, 3, 5, 11, 7, 21, 0, "UTC");
  // An offset of -(3*3600+30*60) = -12600 seconds is -210 minutes: sign '-', 210/60 = 3 hours and
  // 210%60 = 30 minutes, written "-03:30" or "-0330".
  const std::tm west = MakeTm(2024, 1, 2, 3, 4, 5, -(3 * 3600 + 30 * 60), "NST");
  // The fraction cases trace as follows. 999'999'999/1'000'000 = 999, truncated, so the second
  // never rolls over. 93'500'000 as nine digits is "093500000", trimmed to "0935". 1000 is
  // "000001000", trimmed to "000001". A tm made without a zone name ends in the blank.
  const std::vector<Case> cases = {
      {"log east", east, 93'512'345, kLogStamp, "2024-03-05 14:07:21.093+03:00"},
      {"log utc", utc, 0, kLogStamp, "2024-03-05 11:07:21.000Z"},
      {"log west", west, 7'000'000, kLogStamp, "2024-01-02 03:04:05.007-03:30"},
      {"log last millisecond", utc, 999'999'999, kLogStamp, "2024-03-05 11:07:21.999Z"},
      {"report east", east, 93'512'345, kGoDefault, "2024-03-05 14:07:21.093512345 +0300 MSK"},
      {"report trailing zeros dropped", east, 93'500'000, kGoDefault,
       "2024-03-05 14:07:21.0935 +0300 MSK"},
      {"report whole second", utc, 0, kGoDefault, "2024-03-05 11:07:21 +0000 UTC"},
      {"report west", west, 1, kGoDefault, "2024-01-02 03:04:05.000000001 -0330 NST"},
      {"report without zone name", MakeTm(2024, 1, 2, 3, 4, 5, 3600), 0, kGoDefault,
       "2024-01-02 03:04:05 +0100 "},
      {"deploy east", east, 0, kRfc3339, "2024-03-05T14:07:21+03:00"},
      {"deploy utc", utc, 0, kRfc3339, "2024-03-05T11:07:21Z"},
      {"deploy west", MakeTm(2024, 5, 1, 4, 30, 0, -(5 * 3600 + 30 * 60)), 0, kRfc3339,
       "2024-05-01T04:30:00-05:30"},
      {"deploy ignores the fraction", east, 500'000'000, kRfc3339, "2024-03-05T14:07:21+03:00"},
      {"nano nine digits", utc, 123'456'789, kRfc3339Nano, "2024-03-05T11:07:21.123456789Z"},
      {"nano leading zeros kept", utc, 1000, kRfc3339Nano, "2024-03-05T11:07:21.000001Z"},
      {"nano whole second", east, 0, kRfc3339Nano, "2024-03-05T14:07:21+03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix shows that the function appends to what the string already holds and does not
    // replace it.
    std::string out = "prefix ";
    AppendLocalTime(c.local, c.nanosecond, c.layout, out);
    EXPECT_EQ(out, "prefix " + c.want);
    EXPECT_EQ(Written(c.local, c.nanosecond, c.layout), c.want);
  }
}

// The corners where the copies this replaces disagreed; one rule now holds for every layout.
TEST(AppendLocalTimeTest, YearAndOffsetCorners) {
  struct Case {
    std::string name;
    std::tm local;
    std::string want_rfc3339;
    std::string want_go;
  };
  // A year of 7 is padded to "0007". Years 10000 and -5 fall outside 0..9999 and go through
  // to_chars with no padding. For the offset -9017 seconds, division truncates to -150 minutes,
  // giving -02:30. For 30 and -30 seconds the whole minutes are 0, so the sign is '+'. Because
  // tm_gmtoff is not zero, RFC 3339 writes "+00:00", not "Z". For 24*3600+30*60 the result is 1470
  // minutes, giving hours 24 and "+24:30".
  const std::vector<Case> cases = {
      {"small year padded", MakeTm(7, 1, 1, 0, 0, 0, 0), "0007-01-01T00:00:00Z",
       "0007-01-01 00:00:00 +0000 "},
      {"five-digit year", MakeTm(10000, 1, 1, 0, 0, 0, 0), "10000-01-01T00:00:00Z",
       "10000-01-01 00:00:00 +0000 "},
      {"negative year", MakeTm(-5, 1, 1, 0, 0, 0, 0), "-5-01-01T00:00:00Z",
       "-5-01-01 00:00:00 +0000 "},
      // Historic zones have offsets in seconds; only whole minutes are printed.
      {"offset with seconds", MakeTm(1880, 1, 1, 0, 0, 0, -(2 * 3600 + 30 * 60 + 17)),
       "1880-01-01T00:00:00-02:30", "1880-01-01 00:00:00 -0230 "},
      {"under a minute east is not Z", MakeTm(1880, 1, 1, 0, 0, 0, 30), "1880-01-01T00:00:00+00:00",
       "1880-01-01 00:00:00 +0000 "},
      {"under a minute west is not -00:00", MakeTm(1880, 1, 1, 0, 0, 0, -30),
       "1880-01-01T00:00:00+00:00", "1880-01-01 00:00:00 +0000 "},
      {"far east", MakeTm(2024, 1, 2, 0, 0, 0, 14 * 3600), "2024-01-02T00:00:00+14:00",
       "2024-01-02 00:00:00 +1400 "},
      {"past a day keeps its hours", MakeTm(2024, 1, 2, 0, 0, 0, 24 * 3600 + 30 * 60),
       "2024-01-02T00:00:00+24:30", "2024-01-02 00:00:00 +2430 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rfc, go;
    AppendLocalTime(c.local, 0, kRfc3339, rfc);
    AppendLocalTime(c.local, 0, kGoDefault, go);
    EXPECT_EQ(rfc, c.want_rfc3339);
    EXPECT_EQ(go, c.want_go);
    EXPECT_EQ(Written(c.local, 0, kRfc3339), c.want_rfc3339);
    EXPECT_EQ(Written(c.local, 0, kGoDefault), c.want_go);
  }
}

TEST(FormatLocalTimeTest, InstantInLocalZone) {
  using namespace std::chrono;
  struct Case {
    std::string name;
    const char* tz;  // POSIX zone rules, so no zone database is needed
    system_clock::time_point t;
    Layout layout;
    std::string want;
  };
  // In POSIX TZ rules a positive offset is west of UTC. "<-0330>3:30" puts kInstant, 11:07:21 UTC,
  // at 07:37:21 local. Its 120 microseconds are "000120000", trimmed to "00012". The July instant
  // falls inside the M3.5.0 to M10.5.0 summer rule, so the offset is +0200 and the name is CEST.
  const std::vector<Case> cases = {
      {"utc", "UTC0", kInstant + milliseconds(93), kLogStamp, "2024-03-05 11:07:21.093Z"},
      {"three hours east", "<+03>-3", kInstant, kRfc3339, "2024-03-05T14:07:21+03:00"},
      {"three and a half west", "<-0330>3:30", kInstant + microseconds(120), kRfc3339Nano,
       "2024-03-05T07:37:21.00012-03:30"},
      {"zone name", "MSK-3", kInstant + nanoseconds(5000), kGoDefault,
       "2024-03-05 14:07:21.000005 +0300 MSK"},
      {"milliseconds truncated", "UTC0", kInstant + microseconds(93999), kLogStamp,
       "2024-03-05 11:07:21.093Z"},
      {"before the epoch counts forward", "UTC0", system_clock::time_point(milliseconds(-500)),
       kRfc3339Nano, "1969-12-31T23:59:59.5Z"},
      {"summer time applies", "CET-1CEST,M3.5.0,M10.5.0/3",
       system_clock::time_point(seconds(1720000000)), kGoDefault, "2024-07-03 11:46:40 +0200 CEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone is restored at the end of each iteration, before the next case sets its own.
    // Because TZ is process-wide, the cases must not run in parallel.
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatLocalTime(c.t, c.layout), c.want);
    std::string appended = "x";
    AppendLocalTime(c.t, c.layout, appended);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

}  // namespace
}  // namespace kms::timefmt
