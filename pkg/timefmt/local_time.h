// Local time with its zone offset as text, in the few layouts the process writes: the log's
// time stamps, the reports of failed log writes, and the RFC 3339 stamps sent to peers. One set
// of rules for all of them: the year in at least four digits, the offset in whole minutes east
// of UTC (its seconds are not printed) with the sign of those minutes, hours in two digits.
//
// The formatters take a broken-down time and append to a caller-owned string without any other
// allocation, so they can sit on the logger's hot path. Stateless and safe from any thread,
// except that the time_point overload asks the C library for the local zone (localtime_r, TZ
// honoured).
#ifndef KMS_PKG_TIMEFMT_LOCAL_TIME_H_
#define KMS_PKG_TIMEFMT_LOCAL_TIME_H_

#include <charconv>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

namespace kms::timefmt {

// How the fraction of a second is written.
enum class Fraction {
  kNone,                // whole seconds only
  kMilliseconds,        // always "." and three digits, truncated
  kTrimmedNanoseconds,  // "." and up to nine digits without trailing zeros; none on a whole second
};

// How the zone is written after the time.
enum class Zone {
  kRfc3339,         // "Z" at a zero offset, else "+hh:mm" or "-hh:mm"
  kNumericAndName,  // " +hhmm NAME" (the zone's abbreviation, tm_zone), always numeric
};

// A layout: "YYYY-MM-DD", the separator, "hh:mm:ss", the fraction, the zone.
struct Layout {
  char date_time_separator = 'T';
  Fraction fraction = Fraction::kNone;
  Zone zone = Zone::kRfc3339;
};

// "2024-03-05T14:07:21+03:00": what peers read (RFC 3339, whole seconds).
inline constexpr Layout kRfc3339{'T', Fraction::kNone, Zone::kRfc3339};
// "2024-03-05T14:07:21.0935+03:00": RFC 3339 with as many fraction digits as it needs.
inline constexpr Layout kRfc3339Nano{'T', Fraction::kTrimmedNanoseconds, Zone::kRfc3339};
// "2024-03-05 14:07:21.093+03:00": the log's time stamps.
inline constexpr Layout kLogStamp{' ', Fraction::kMilliseconds, Zone::kRfc3339};
// "2024-03-05 14:07:21.093512345 +0300 MSK": Go's default text of a time.
inline constexpr Layout kGoDefault{' ', Fraction::kTrimmedNanoseconds, Zone::kNumericAndName};

// The most WriteLocalTime writes: a year of up to 20 characters, the rest of the date and
// time, nine fraction digits and " +hhmm ".
inline constexpr std::size_t kMaxWrittenSize = 64;

namespace internal {

// Writes `value` (>= 0) as exactly `width` decimal digits at `p` and returns the end.
inline char* PutDigits(char* p, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// WriteLocalTime for any layout, inlined into each user so that a constant layout folds away.
[[gnu::always_inline]] inline char* Write(const std::tm& local, long nanosecond,
                                          const Layout& layout, char* p) {
  const long year = local.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    p = PutDigits(p, year, 4);
  } else {
    p = std::to_chars(p, p + 20, year).ptr;
  }
  *p++ = '-';
  p = PutDigits(p, local.tm_mon + 1, 2);
  *p++ = '-';
  p = PutDigits(p, local.tm_mday, 2);
  *p++ = layout.date_time_separator;
  p = PutDigits(p, local.tm_hour, 2);
  *p++ = ':';
  p = PutDigits(p, local.tm_min, 2);
  *p++ = ':';
  p = PutDigits(p, local.tm_sec, 2);

  switch (layout.fraction) {
    case Fraction::kNone:
      break;
    case Fraction::kMilliseconds:
      *p++ = '.';
      p = PutDigits(p, nanosecond / 1'000'000, 3);
      break;
    case Fraction::kTrimmedNanoseconds:
      if (nanosecond != 0) {
        *p++ = '.';
        p = PutDigits(p, nanosecond, 9);
        while (p[-1] == '0') --p;
      }
      break;
  }

  // An offset of a few seconds either way is printed as +00:00: the sign is that of the whole
  // minutes, so the text never reads -00:00 (RFC 3339's "offset unknown").
  const long minutes = local.tm_gmtoff / 60;
  const long abs_minutes = minutes < 0 ? -minutes : minutes;
  const char sign = minutes < 0 ? '-' : '+';
  // Offsets stay within a day and a bit; the modulo only keeps the field at two digits.
  const long hours = abs_minutes / 60 % 100;
  switch (layout.zone) {
    case Zone::kRfc3339:
      if (local.tm_gmtoff == 0) {
        *p++ = 'Z';
        break;
      }
      *p++ = sign;
      p = PutDigits(p, hours, 2);
      *p++ = ':';
      p = PutDigits(p, abs_minutes % 60, 2);
      break;
    case Zone::kNumericAndName:
      *p++ = ' ';
      *p++ = sign;
      p = PutDigits(p, hours, 2);
      p = PutDigits(p, abs_minutes % 60, 2);
      *p++ = ' ';
      break;
  }
  return p;
}

}  // namespace internal

// Writes `local` (a broken-down local time with tm_gmtoff, seconds east of UTC) plus
// `nanosecond` (0..999'999'999) in `kLayout` at `p`, which has room for kMaxWrittenSize
// characters, and returns the end. A year outside 0..9999 is written in as many digits as it
// has, with its sign. kNumericAndName ends in the blank before the zone name, which is left to
// the caller. The layout is fixed when compiled and the writer inlined, so the log's stamp
// costs no branch it does not take.
template <Layout kLayout>
[[gnu::always_inline]] inline char* WriteLocalTime(const std::tm& local, long nanosecond, char* p) {
  return internal::Write(local, nanosecond, kLayout, p);
}

// Appends what WriteLocalTime writes, and for kNumericAndName the zone name (tm_zone).
void AppendLocalTime(const std::tm& local, long nanosecond, const Layout& layout, std::string& out);

// Appends the instant `t` in the process's local zone, as localtime_r resolves it. An instant
// before 1970 still has its fraction counted forward from the second before it.
void AppendLocalTime(std::chrono::system_clock::time_point t, const Layout& layout,
                     std::string& out);

// The same as a new string.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const Layout& layout);

}  // namespace kms::timefmt

#endif  // KMS_PKG_TIMEFMT_LOCAL_TIME_H_
