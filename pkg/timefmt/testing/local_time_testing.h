// For tests of local-time text: broken-down times written out by hand, a fixed instant, and a
// scope that sets the process's zone rules (TZ) and puts the previous value, or its absence,
// back afterwards.
// TZ is process-wide: use ScopedTz only in tests that run their cases on one thread.
#ifndef KMS_PKG_TIMEFMT_TESTING_LOCAL_TIME_TESTING_H_
#define KMS_PKG_TIMEFMT_TESTING_LOCAL_TIME_TESTING_H_

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kms::timefmt::testing {

// 2024-03-05 11:07:21 UTC: an instant for tables of cases that write it in several zones.
inline constexpr std::chrono::system_clock::time_point kInstant{std::chrono::seconds(1709636841)};

// The local time `year`-`month`-`day` `hour`:`minute`:`second` (calendar numbers, month 1 to
// 12) at `gmtoff` seconds east of UTC, in the zone named `zone` (none by default).
inline std::tm MakeTm(int year, int month, int day, int hour, int minute, int second, long gmtoff,
                      const char* zone = nullptr) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_gmtoff = gmtoff;
  t.tm_zone = zone;
  return t;
}

// Sets TZ to `tz` (POSIX rules such as "<+03>-3" need no zone database) and makes the C
// library re-read it; the destructor restores the previous setting.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kms::timefmt::testing

#endif  // KMS_PKG_TIMEFMT_TESTING_LOCAL_TIME_TESTING_H_
