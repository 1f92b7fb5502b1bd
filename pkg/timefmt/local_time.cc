/*
 * Writes a broken-down local time, or a clock instant first split into whole seconds and
 * nanoseconds and resolved by localtime_r, into a stack buffer through internal::Write. Then
 * appends that text to the caller's string.
 */
#include "pkg/timefmt/local_time.h"

namespace kms::timefmt {

void AppendLocalTime(const std::tm& local, long nanosecond, const Layout& layout,
                     std::string& out) {
  char buf[kMaxWrittenSize];
  const char* end = internal::Write(local, nanosecond, layout, buf);
  out.append(buf, static_cast<std::size_t>(end - buf));
  // With a null tm_zone the text ends in the blank that Write leaves after the numeric offset.
  if (layout.zone == Zone::kNumericAndName && local.tm_zone != nullptr) out.append(local.tm_zone);
}

void AppendLocalTime(std::chrono::system_clock::time_point t, const Layout& layout,
                     std::string& out) {
  using std::chrono::floor;
  // floor, not truncation, keeps the fraction in 0..999'999'999 before the epoch: -500 ms gives
  // second -1 and 500'000'000 nanoseconds.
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
