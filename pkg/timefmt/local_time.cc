#include "pkg/timefmt/local_time.h"

#include <charconv>

namespace kms::timefmt {
namespace {

// Writes `value` (>= 0) as exactly `width` decimal digits at `p` and returns the end.
char* PutDigits(char* p, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// WriteLocalTime for any layout; inlined into each user so that a constant layout folds away.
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
    case Zone::kRFC3339:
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

}  // namespace

template <Layout kLayout>
char* WriteLocalTime(const std::tm& local, long nanosecond, char* p) {
  return Write(local, nanosecond, kLayout, p);
}

template char* WriteLocalTime<kRFC3339>(const std::tm&, long, char*);
template char* WriteLocalTime<kRFC3339Nano>(const std::tm&, long, char*);
template char* WriteLocalTime<kLogStamp>(const std::tm&, long, char*);
template char* WriteLocalTime<kGoDefault>(const std::tm&, long, char*);

void AppendLocalTime(const std::tm& local, long nanosecond, const Layout& layout,
                     std::string& out) {
  char buf[kMaxWrittenSize];
  const char* end = Write(local, nanosecond, layout, buf);
  out.append(buf, static_cast<std::size_t>(end - buf));
  if (layout.zone == Zone::kNumericAndName && local.tm_zone != nullptr) out.append(local.tm_zone);
}

void AppendLocalTime(std::chrono::system_clock::time_point t, const Layout& layout,
                     std::string& out) {
  using std::chrono::floor;
  const auto seconds = floor<std::chrono::seconds>(t);
  const long nanos = static_cast<long>(floor<std::chrono::nanoseconds>(t - seconds).count());
  const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&tt, &local);
  AppendLocalTime(local, nanos, layout, out);
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const Layout& layout) {
  std::string out;
  AppendLocalTime(t, layout, out);
  return out;
}

}  // namespace kms::timefmt
